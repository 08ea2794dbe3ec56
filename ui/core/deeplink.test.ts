import { createComponent } from "solid-js";
import { render } from "solid-js/web";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { AccountSwitchDialog } from "./AccountSwitchDialog";
import { handleDeepLink, pendingSwitch, resetDeepLinksForTests } from "./deeplink";
import { installFakeHost, removeFakeHost, until, type FakeHost } from "../testing/fakeHost";
import { gate, startTestService, type Reply, type TestService } from "../testing/testService";
import { watchAnswers } from "../testing/answers";
import { mirrorWritten } from "./storage";
import { initTokenStore, readToken, resetTokenStoreForTests, signOut, storeSession, tokenWritesSettled } from "./session";
import * as s from "./state";

beforeEach(async () => {
  localStorage.clear();
  resetTokenStoreForTests();
  resetDeepLinksForTests();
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

describe("a sign-in link while signed in", () => {
  const DEMO = { id: "u-demo", username: "demo", level: 3 };
  const FRIEND = { id: "u-friend1", username: "friend1", level: 1 };
  const LINK = "velm://auth?access=LINK-ACCESS&refresh=LINK-REFRESH";
  let server: TestService;
  let fake: FakeHost;

  beforeAll(async () => {
    server = await startTestService();
  });
  afterAll(() => server.close());

  /** Signed in as demo with the session A0/R0, against the test service. */
  async function signedInAsDemo(me: (auth: string | undefined) => Reply): Promise<void> {
    removeFakeHost();
    fake = installFakeHost({ config: { apiBase: server.apiBase } });
    server.seen.length = 0;
    server.routes.clear();
    server.routes.set("GET users/me", (req) => me(req.headers.authorization));
    server.routes.set("GET i", () => ({ json: { ip: "", country: "", city: "" } }));
    storeSession("A0", "R0", () => s.setUserInfo(DEMO));
    await tokenWritesSettled();
    vi.spyOn(console, "info").mockImplementation(() => {});
  }

  const linkChecks = () => server.seenAt("users/me").filter((r) => r.headers.authorization === "Bearer LINK-ACCESS");
  const session = () => [readToken("access"), readToken("refresh")];

  it.each([
    {
      name: "the same account: tokens replaced quietly",
      answer: { json: DEMO },
      session: ["LINK-ACCESS", "LINK-REFRESH"],
      asks: undefined,
    },
    {
      name: "another account: nothing stored, the dialog asks",
      answer: { json: FRIEND },
      session: ["A0", "R0"],
      asks: "friend1",
    },
    {
      name: "refused tokens: dropped without a word",
      answer: { status: 403, json: { error: "x" } },
      session: ["A0", "R0"],
      asks: undefined,
    },
    {
      name: "an answer that is no user record: dropped",
      answer: { json: ["demo"] },
      session: ["A0", "R0"],
      asks: undefined,
    },
  ])("$name", async ({ answer, session: expected, asks }) => {
    await signedInAsDemo((auth) => (auth === "Bearer LINK-ACCESS" ? answer : { json: DEMO }));
    const answers = watchAnswers(server.apiBase);
    handleDeepLink([LINK]);
    expect(session()).toEqual(["A0", "R0"]); // nothing before the service has answered
    await answers.handledAt("users/me", 1, "Bearer LINK-ACCESS");
    expect(session()).toEqual(expected);
    expect(pendingSwitch()?.user.username).toBe(asks);
    expect(s.userInfo()).toEqual(DEMO);
    // The check is a plain request: the link's token, no renewal.
    expect(server.targets().filter((t) => t.startsWith("users/auth/"))).toEqual([]);
  });

  it("no token of a link reaches the console, the local store or a file before the user agrees", async () => {
    const logged: string[] = [];
    for (const kind of ["error", "info", "log", "warn", "debug"] as const) {
      vi.spyOn(console, kind).mockImplementation((...args: unknown[]) => void logged.push(args.map(String).join(" ")));
    }
    await signedInAsDemo((auth) => {
      if (auth === "Bearer LINK-ACCESS") return { json: FRIEND };
      return auth === "Bearer REFUSED-ACCESS" ? { status: 403 } : { json: DEMO };
    });
    vi.spyOn(console, "info").mockImplementation((...args: unknown[]) => void logged.push(args.map(String).join(" ")));
    const answers = watchAnswers(server.apiBase);
    handleDeepLink([LINK]);
    await until(() => pendingSwitch() !== undefined, "the question");
    handleDeepLink(["velm://auth?access=REFUSED-ACCESS&refresh=REFUSED-REFRESH"]);
    await answers.handledAt("users/me", 1, "Bearer REFUSED-ACCESS");
    await tokenWritesSettled();
    await mirrorWritten();
    const everything = [...logged, JSON.stringify([...fake.files]), JSON.stringify({ ...localStorage }), document.cookie];
    for (const text of everything) {
      for (const secret of ["LINK-ACCESS", "LINK-REFRESH", "REFUSED-ACCESS", "REFUSED-REFRESH"]) {
        expect(text).not.toContain(secret);
      }
    }
    expect(logged.some((line) => line.includes("sign-in link was dropped"))).toBe(true);
  });

  it.each([
    { name: "by a newer link", meanwhile: () => handleDeepLink(["velm://auth?access=OTHER&refresh=OTHER-R"]) },
    { name: "by a sign-out", meanwhile: () => signOut() },
  ])("a late answer for a link superseded $name changes nothing", async ({ meanwhile }) => {
    const held = gate();
    await signedInAsDemo((auth) => {
      if (auth === "Bearer LINK-ACCESS") return { json: FRIEND, wait: held.promise };
      return auth === "Bearer OTHER" ? { status: 403 } : { json: DEMO };
    });
    const answers = watchAnswers(server.apiBase);
    handleDeepLink([LINK]);
    await until(() => linkChecks().length === 1, "the check of the link");
    meanwhile();
    held.open();
    await answers.handledAt("users/me", 1, "Bearer LINK-ACCESS");
    expect(pendingSwitch()).toBeUndefined();
    expect(readToken("access")).not.toBe("LINK-ACCESS");
  });

  describe("the dialog", () => {
    let container: HTMLDivElement;
    let dispose: () => void;
    const el = (id: string) => container.querySelector<HTMLElement>(`[data-testid="${id}"]`);

    beforeEach(async () => {
      await signedInAsDemo((auth) => (auth === "Bearer LINK-ACCESS" ? { json: FRIEND } : { json: DEMO }));
      container = document.createElement("div");
      document.body.appendChild(container);
      dispose = render(() => createComponent(AccountSwitchDialog, {}), container);
      handleDeepLink([LINK]);
      await until(() => el("switch-dialog") !== null, "the dialog");
    });
    afterEach(() => {
      dispose();
      container.remove();
    });

    it("names the other account; \"Отмена\" has the focus", () => {
      expect(el("switch-dialog-text")!.textContent).toBe("Войти как friend1?");
      expect(el("switch-accept")!.textContent!.trim()).toBe("Войти");
      expect(el("switch-cancel")!.textContent!.trim()).toBe("Отмена");
      expect(document.activeElement).toBe(el("switch-cancel"));
    });

    it.each([
      ["\"Отмена\"", () => el("switch-cancel")!.click()],
      ["Escape", () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))],
    ])("%s leaves everything as it was", async (_name, dismiss) => {
      dismiss();
      expect(el("switch-dialog")).toBeNull();
      await tokenWritesSettled();
      await mirrorWritten();
      expect(session()).toEqual(["A0", "R0"]);
      expect(s.userInfo()).toEqual(DEMO);
    });

    it("\"Войти\" switches to the link's account at once", async () => {
      el("switch-accept")!.click();
      expect(el("switch-dialog")).toBeNull();
      expect(session()).toEqual(["LINK-ACCESS", "LINK-REFRESH"]);
      expect(s.userInfo()).toEqual(FRIEND);
      await until(() => (fake.files.get("userinfo.json") ?? "").includes("friend1"), "the user cache");
    });
  });
});
