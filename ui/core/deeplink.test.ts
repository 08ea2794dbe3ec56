import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { handleDeepLink } from "./deeplink";
import { installFakeHost, removeFakeHost } from "../testing/fakeHost";
import { initTokenStore, readToken, resetTokenStoreForTests, tokenWritesSettled } from "./session";
import * as s from "./state";

beforeEach(async () => {
  localStorage.clear();
  resetTokenStoreForTests();
  s.resetState();
  // No service behind this address: loadUser's requests fail and change nothing.
  installFakeHost({ config: { apiBase: "http://127.0.0.1:9/api/" } });
  await initTokenStore();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(async () => {
  await tokenWritesSettled();
  document.cookie = "access=; max-age=-1";
  document.cookie = "refresh=; max-age=-1";
  document.cookie = "refreshTime=; max-age=-1";
  removeFakeHost();
});

describe("handleDeepLink", () => {
  it.each([
    {
      name: "auth with both tokens signs in",
      payload: ["velm://auth?access=AX&refresh=RX"],
      tokens: { access: "AX", refresh: "RX" },
      page: "index",
      props: {},
    },
    {
      name: "auth with only access is ignored",
      payload: ["velm://auth?access=AX"],
      tokens: { access: undefined, refresh: undefined },
      page: "index",
      props: {},
    },
    {
      name: "auth plus anime is a sign-in link only",
      payload: ["velm://auth/anime?id=5&access=AX&refresh=RX"],
      tokens: { access: "AX", refresh: "RX" },
      page: "index",
      props: {},
    },
    {
      name: "profile without username opens an empty profile",
      payload: ["velm://profile"],
      tokens: {},
      page: "profile",
      props: { username: "" },
    },
    {
      name: "profile with username",
      payload: ["velm://profile?username=demo"],
      tokens: {},
      page: "profile",
      props: { username: "demo" },
    },
    {
      name: "anime with id",
      payload: ["velm://anime?id=42"],
      tokens: {},
      page: "anime",
      props: { id: 42 },
    },
    {
      name: "anime without id",
      payload: ["velm://anime"],
      tokens: {},
      page: "anime",
      props: { id: 0 },
    },
    {
      name: "an invalid URL is ignored",
      payload: ["not a url with auth and anime"],
      tokens: { access: undefined },
      page: "index",
      props: {},
    },
    { name: "an empty list is ignored", payload: [], tokens: {}, page: "index", props: {} },
    { name: "an unknown link does nothing", payload: ["velm://elsewhere?id=1"], tokens: {}, page: "index", props: {} },
  ])("$name", ({ payload, tokens, page, props }) => {
    handleDeepLink(payload);
    for (const [name, value] of Object.entries(tokens)) {
      expect(readToken(name as "access" | "refresh")).toBe(value);
    }
    expect(s.currentPageLoading()).toBe(page);
    expect(s.pageProps()).toEqual(props);
  });

  it("a sign-in link stores the renewal stamp and loads the user", async () => {
    const host = window.velmoraHost!;
    const spy = vi.spyOn(host, "invoke");
    handleDeepLink(["velm://auth?access=AX&refresh=RX"]);
    expect(Number(readToken("refreshTime"))).toBeGreaterThan(Date.now() - 60000);
    await vi.waitFor(() => expect(spy).toHaveBeenCalledWith("read_json", { filename: "userinfo.json" }));
  });
});
