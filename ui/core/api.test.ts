import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, request, resetRequestHook, setRequestHook } from "./api";
import * as api from "./endpoints";
import { installFakeHost, removeFakeHost } from "../testing/fakeHost";
import { startTestService, unusedOrigin, type TestService } from "../testing/testService";

let server: TestService;

beforeAll(async () => {
  server = await startTestService();
});
afterAll(() => server.close());

beforeEach(() => {
  server.seen.length = 0;
  server.routes.clear();
  installFakeHost({ config: { apiBase: server.apiBase, siteUrl: "http://site.test" } });
  // No tokens here: the hook only records that it ran.
  setRequestHook(async (req) => {
    req.headers["Authorization"] = "Bearer hook";
  });
});

afterEach(() => {
  resetRequestHook();
  removeFakeHost();
});

const NASTY = "a&b#c?d/e f";

describe("percent-encoding", () => {
  it.each([
    ["search keyword", () => api.searchAnime(NASTY), "/api/anime/search?keyword=a%26b%23c%3Fd%2Fe%20f&limit=10&page=0"],
    ["user search segment", () => api.searchUsers(NASTY), "/api/app2/users/search/a%26b%23c%3Fd%2Fe%20f"],
    ["user info segment", () => api.getUserInfo("x/y z"), "/api/users/info/x%2Fy%20z"],
    [
      "own sources, empty alt sent",
      () => api.getOwnSources(12, 3, "AniDUB & Co", ""),
      "/api/kodik/additional/12/3?translation=AniDUB%20%26%20Co&alt=",
    ],
    [
      "external sources, query order",
      () => api.getExternalSources(12, 3, "A#B", "kodik", "1.2.3.4", 7),
      "/api/videos/sources/12/3?translation=A%23B&source=kodik&ip=1.2.3.4&rnd=7",
    ],
    ["presence users", () => api.getPresence(["a b", "c&d"]), "/api/events/presense?users=a%20b,c%26d"],
    ["ids", () => api.getAnimeByIds([3, 1, 2]), "/api/anime/ids?ids=3,1,2"],
    ["home filter", () => api.getAnimeFilter(api.HOME_FILTERS[2]), "/api/anime/filter?size=15&page=0&score_start=7&status=ongoing&kind=tv"],
    ["friends page", () => api.getFriends(2), "/api/users/friends/my?size=5&page=2"],
    ["saves", () => api.getSaves(9), "/api/episodes/saves/anime/9?size=1"],
  ])("%s", async (_name, call, expected) => {
    await call().catch(() => {});
    expect(server.seen.map((r) => r.url)).toEqual([expected]);
  });
});

describe("values that cannot be one path segment", () => {
  it.each([
    ["remove friend ..", () => api.removeFriend("..")],
    ["friend request .", () => api.sendFriendRequest(".")],
    ["user info ..", () => api.getUserInfo("..")],
    ["user search, empty", () => api.searchUsers("")],
  ])("%s is refused before anything is sent", async (_name, call) => {
    const err = await call().then(
      () => undefined,
      (e: unknown) => e,
    );
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).status).toBeUndefined();
    expect(server.seen).toEqual([]);
  });

  it("dots inside a value stay part of the one segment", async () => {
    await api.getUserInfo("a..b").catch(() => {});
    await api.searchUsers("...").catch(() => {});
    expect(server.seen.map((r) => r.url)).toEqual(["/api/users/info/a..b", "/api/app2/users/search/..."]);
  });
});

describe("service client", () => {
  it("sends JSON bodies and decodes JSON answers, bare texts included", async () => {
    server.routes.set("POST app2/auth/login", () => ({ json: { accessToken: "A", refreshToken: "R" } }));
    server.routes.set("GET users/friends/status/bob", () => ({ json: "friend" }));
    await expect(api.login("demo", "pw")).resolves.toEqual({ accessToken: "A", refreshToken: "R" });
    await expect(api.getFriendStatus("bob")).resolves.toBe("friend");
    const sent = server.seenAt("app2/auth/login")[0];
    expect(JSON.parse(sent.body)).toEqual({ username: "demo", password: "pw" });
    expect(sent.headers["content-type"]).toBe("application/json");
  });

  it("runs the request hook before every request", async () => {
    server.routes.set("GET users/me", () => ({ json: { id: "1", username: "demo", level: 1 } }));
    await api.getMe();
    await api.getRecentlyWatched().catch(() => {});
    expect(server.seen.map((r) => r.headers.authorization)).toEqual(["Bearer hook", "Bearer hook"]);
  });

  it.each([
    ["refresh", () => api.postAuthRefresh("R1"), "users/auth/refresh"],
    ["access", () => api.postAuthAccess("R1"), "users/auth/access"],
    ["connection info", () => api.getConnectionInfoRaw(), "i"],
  ])("the plain %s request bypasses the hook", async (_name, call, p) => {
    const hook = vi.fn(async () => {});
    setRequestHook(hook);
    await call();
    expect(hook).not.toHaveBeenCalled();
    expect(server.seenAt(p)).toHaveLength(1);
    expect(server.seenAt(p)[0].headers.authorization).toBeUndefined();
  });

  it("a status outside 2xx rejects with the status; no retry", async () => {
    server.routes.set("GET users/me", () => ({ status: 403, json: { message: "forbidden" } }));
    const err = await api.getMe().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).status).toBe(403);
    expect(server.seen).toHaveLength(1);
  });

  it("a transport failure rejects without a status", async () => {
    window.velmoraHost!.config.apiBase = `${await unusedOrigin()}/api/`;
    const err = await request("GET", "users/me").catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).status).toBeUndefined();
  });

  it("the e-mail code request carries the return address", async () => {
    server.routes.set("POST app2/auth/email/send", () => ({ status: 200 }));
    await api.sendEmailCode("a@b.c");
    expect(JSON.parse(server.seen[0].body)).toEqual({ redirect: "http://site.test/auth/email", email: "a@b.c" });
  });

  it("uploads media as multipart with one part named upload", async () => {
    server.routes.set("POST media/a/upload/avatar", () => ({ status: 200 }));
    // jsdom's FormData and Blob are foreign to Node's fetch; use the
    // platform's own, as the web view does.
    const { Blob: NodeBlob } = await import("node:buffer");
    const NodeFormData = (await new Response(new URLSearchParams("a=b")).formData()).constructor;
    vi.stubGlobal("FormData", NodeFormData);
    await api.uploadMedia("avatar", new NodeBlob(["PNGDATA"], { type: "image/png" }) as unknown as Blob);
    vi.unstubAllGlobals();
    const r = server.seen[0];
    expect(r.headers["content-type"]).toMatch(/^multipart\/form-data; boundary=/);
    expect(r.body).toContain('name="upload"');
    expect(r.body).toContain("PNGDATA");
  });

  it("reportError joins a list with '; ' and ignores its own failure", async () => {
    server.routes.set("POST reports/catch/", () => ({ status: 500 }));
    await expect(api.reportError("v3_get_sources;", ["a", "b"])).resolves.toBeUndefined();
    expect(JSON.parse(server.seen[0].body)).toEqual({ classification: "v3_get_sources;", error: "a; b" });
  });

  it.each([
    [{ animeId: 5, episode: 2, translation: "T", time: 61.6, duration: 1420.4 }, { anime_id: 5, number: 2, translation: "T", time: 62, duration: 1420 }],
    [{ animeId: null, episode: undefined, translation: "T", time: 0.4, duration: NaN }, { anime_id: 0, number: 0, translation: "T", time: 0, duration: null }],
    [{ animeId: 1, episode: 1, translation: "", time: 10, duration: "x" }, { anime_id: 1, number: 1, translation: "", time: 10, duration: null }],
  ])("save body %#", (input, expected) => {
    expect(api.makeSaveBody(input)).toEqual(expected);
  });
});
