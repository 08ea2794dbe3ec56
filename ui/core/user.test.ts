import { createComponent } from "solid-js";
import { render } from "solid-js/web";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { pages } from "../pages";
import { resetEventChannelForTests } from "./channel";
import { flush, installFakeHost, removeFakeHost, type FakeHost, until } from "../testing/fakeHost";
import { Root } from "./Root";
import {
  initTokenStore,
  localKey,
  readToken,
  resetTokenStoreForTests,
  signOut,
  storeSession,
  tokenStoreReady,
  tokenWritesSettled,
} from "./session";
import { resetChannelSessionForTests } from "./startup";
import * as s from "./state";
import { startTestService, unusedOrigin, type TestService } from "../testing/testService";
import { watchAnswers } from "../testing/answers";
import { loadConnectionInfo, loadUser, serviceRecheck } from "./user";
import { serviceUnreachable } from "./offline";
import { onServiceAnswered } from "./api";

const protect = (plain: string) => `p1:${btoa(plain)}`;
const FUTURE = () => Math.floor(Date.now() / 1000) + 1000;
const CACHED = { id: "u1", username: "cached", level: 1 };
const FRESH = { id: "u1", username: "demo", level: 9, extra: "kept" };

let server: TestService;
let fake: FakeHost;

beforeAll(async () => {
  server = await startTestService();
});
afterAll(() => server.close());

function seedSession() {
  const f = FUTURE();
  localStorage.setItem(localKey("access"), protect(`A0:${f}`));
  localStorage.setItem(localKey("refresh"), protect(`R0:${f}`));
  localStorage.setItem(localKey("refreshTime"), protect(`1:${f}`));
}

/** An answer the test releases by hand. */
function gate() {
  let open!: () => void;
  const opened = new Promise<void>((r) => (open = r));
  return { open, opened };
}

beforeEach(() => {
  localStorage.clear();
  for (const n of ["access", "refresh", "refreshTime"]) document.cookie = `${n}=; max-age=-1`;
  resetTokenStoreForTests();
  resetEventChannelForTests();
  resetChannelSessionForTests();
  s.resetState();
  server.seen.length = 0;
  server.routes.clear();
  fake = installFakeHost({ config: { apiBase: server.apiBase } });
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});

afterEach(async () => {
  await tokenWritesSettled();
  removeFakeHost();
});

describe("loadUser", () => {
  it("shows the cached user before users/me answers, then the service's, and caches it", async () => {
    seedSession();
    await initTokenStore();
    fake.files.set("userinfo.json", JSON.stringify(CACHED));
    const g = gate();
    server.routes.set("GET users/me", async () => {
      await g.opened;
      return { json: FRESH };
    });
    server.routes.set("GET i", () => ({ json: { ip: "1.2.3.4", country: "RU", city: "Москва" } }));
    await loadUser();
    expect(s.userInfo()).toEqual(CACHED);
    g.open();
    await until(() => s.userInfo()?.username === "demo", "the service's user");
    expect(s.userInfo()).toEqual(FRESH);
    await until(() => fake.files.get("userinfo.json")!.includes("demo"), "the cache write");
    expect(fake.files.get("userinfo.json")).toBe(JSON.stringify(FRESH, null, 2));
    await until(() => s.internetInfo() !== undefined, "the connection info");
    expect(s.internetInfo()).toEqual({ ip: "1.2.3.4", country: "RU", city: "Москва" });
  });

  it("403 from users/me signs out and deletes the tokens", async () => {
    seedSession();
    await initTokenStore();
    fake.files.set("userinfo.json", JSON.stringify(CACHED));
    server.routes.set("GET users/me", () => ({ status: 403 }));
    await loadUser();
    await until(() => s.userInfo() === undefined, "sign-out");
    expect(readToken("refresh")).toBeUndefined();
    expect(readToken("access")).toBeUndefined();
  });

  it("any other failure keeps the cached user", async () => {
    seedSession();
    await initTokenStore();
    fake.files.set("userinfo.json", JSON.stringify(CACHED));
    server.routes.set("GET users/me", () => ({ status: 502 }));
    const answers = watchAnswers(server.apiBase);
    await loadUser();
    await answers.handledAt("users/me");
    expect(s.userInfo()).toEqual(CACHED);
    expect(readToken("refresh")).toBe("R0");
  });
});

describe("loadUser while the service cannot be reached", () => {
  const delays = serviceRecheck.delaysMs;
  afterEach(() => {
    serviceRecheck.delaysMs = delays;
  });

  it("asks again until the service answers; the answer ends the notice and opens the way for kept requests", async () => {
    seedSession();
    await initTokenStore();
    fake.files.set("userinfo.json", JSON.stringify(CACHED));
    serviceRecheck.delaysMs = [20, 40];
    window.velmoraHost!.config.apiBase = `${await unusedOrigin()}/api/`;
    let answered = 0;
    const stop = onServiceAnswered(() => answered++);
    try {
      await loadUser();
      await until(() => serviceUnreachable(), "the notice");
      expect(s.userInfo()).toEqual(CACHED);
      // Back again: the next check finds it without anything else asking.
      server.routes.set("GET users/me", () => ({ json: FRESH }));
      window.velmoraHost!.config.apiBase = server.apiBase;
      await until(() => !serviceUnreachable() && s.userInfo()?.username === "demo", "the service's user");
      expect(answered).toBeGreaterThan(0);
      expect(server.seenAt("users/me").length).toBe(1);
    } finally {
      stop();
    }
  });
});

describe("loadUser against a session that changed meanwhile", () => {
  it("a users/me answer that arrives after logout does not sign the user back in", async () => {
    seedSession();
    await initTokenStore();
    fake.files.set("userinfo.json", JSON.stringify(CACHED));
    const g = gate();
    let answered = false;
    server.routes.set("GET users/me", async () => {
      await g.opened;
      answered = true;
      return { json: FRESH };
    });
    const answers = watchAnswers(server.apiBase);
    await loadUser();
    expect(s.userInfo()).toEqual(CACHED);
    signOut();
    g.open();
    await answers.handledAt("users/me");
    expect(answered).toBe(true);
    expect(s.userInfo()).toBeUndefined();
    expect(fake.files.get("userinfo.json")).toBe(JSON.stringify(CACHED));
  });

  it("a late 403 for an ended session leaves the new session alone", async () => {
    seedSession();
    await initTokenStore();
    const g = gate();
    let answered = false;
    server.routes.set("GET users/me", async () => {
      await g.opened;
      answered = true;
      return { status: 403 };
    });
    const answers = watchAnswers(server.apiBase);
    void loadUser();
    await until(() => server.seenAt("users/me").length === 1, "users/me");
    storeSession("A1", "R1", () => s.setUserInfo(FRESH)); // signed in anew meanwhile
    g.open();
    await answers.handledAt("users/me", 1, "Bearer A0");
    expect(answered).toBe(true);
    expect(s.userInfo()).toEqual(FRESH);
    expect(readToken("refresh")).toBe("R1");
  });

  it.each([
    ["an empty body", { raw: "" }],
    ["a list", { json: [FRESH] }],
    ["a bare text", { json: "demo" }],
  ])("users/me answering %s keeps the cached user", async (_name, reply) => {
    seedSession();
    await initTokenStore();
    fake.files.set("userinfo.json", JSON.stringify(CACHED));
    server.routes.set("GET users/me", () => reply);
    const answers = watchAnswers(server.apiBase);
    await loadUser();
    await answers.handledAt("users/me");
    expect(s.userInfo()).toEqual(CACHED);
    expect(fake.files.get("userinfo.json")).toBe(JSON.stringify(CACHED));
  });

  it.each(["[]", "null", '"demo"'])("a cached userinfo.json of %s is no cached user", async (text) => {
    seedSession();
    await initTokenStore();
    fake.files.set("userinfo.json", text);
    server.routes.set("GET users/me", () => new Promise(() => {})); // never answers
    await loadUser();
    expect(s.userInfo()).toBeUndefined();
  });
});

describe("loadConnectionInfo", () => {
  it("is a plain request without the bearer header", async () => {
    seedSession();
    await initTokenStore();
    server.routes.set("GET i", () => ({ json: { ip: "1.1.1.1", country: "DE", city: "Berlin" } }));
    await loadConnectionInfo();
    expect(server.seenAt("i")[0].headers.authorization).toBeUndefined();
    expect(s.internetInfo()?.country).toBe("DE");
  });

  it.each([
    ["a failure status", { status: 500, json: { ip: "x" } }],
    ["a body that is not JSON", { status: 200, raw: "<html>" }],
  ])("%s leaves internetInfo absent", async (_name, reply) => {
    server.routes.set("GET i", () => reply);
    await loadConnectionInfo();
    expect(s.internetInfo()).toBeUndefined();
  });
});

describe("start-up", () => {
  let container: HTMLDivElement;
  let dispose: (() => void) | undefined;
  const mount = () => {
    container = document.createElement("div");
    document.body.appendChild(container);
    dispose = render(() => createComponent(Root, { pages }), container);
  };
  afterEach(() => {
    dispose?.();
    dispose = undefined;
    container?.remove();
  });

  it("first start without tokens: the sign-in screen stays and nothing goes to the service", async () => {
    mount();
    // The start-up has read the stored session and run its user check.
    await tokenStoreReady();
    await flush();
    expect(container.querySelector('[data-testid="signin"]')).not.toBeNull();
    expect(server.seen).toEqual([]);
    expect(fake.callsOf("ws_connect")).toEqual([]);
  });

  it("with a stored session and a cached user the frame shows before users/me answers", async () => {
    seedSession();
    fake.files.set("userinfo.json", JSON.stringify(CACHED));
    const g = gate();
    server.routes.set("GET users/me", async () => {
      await g.opened;
      return { json: FRESH };
    });
    mount();
    await until(() => container.querySelector('[data-testid="page-frame"]') !== null, "the frame");
    expect(container.querySelector('[data-testid="user-name"]')!.textContent).toBe("cached");
    g.open();
    await until(() => container.querySelector('[data-testid="user-name"]')!.textContent === "demo", "fresh user");
    // The event channel was opened once, with the stored access token.
    expect(fake.callsOf("ws_connect")).toHaveLength(1);
    expect(fake.callsOf("ws_connect")[0].args!.headers).toEqual({ Authorization: "Bearer A0" });
  });

  it("a web view that lost its store: the session restored from the mirror file signs in", async () => {
    const f = FUTURE();
    const mirror = {
      [localKey("access")]: protect(`A0:${f}`),
      [localKey("refresh")]: protect(`R0:${f}`),
      [localKey("refreshTime")]: protect(`1:${f}`),
    };
    fake.files.set("local-storage.json", JSON.stringify(mirror, null, 2));
    fake.files.set("userinfo.json", JSON.stringify(CACHED));
    server.routes.set("GET users/me", () => ({ json: FRESH }));
    mount();
    await until(() => container.querySelector('[data-testid="user-name"]')?.textContent === "demo", "the user");
    expect(server.seenAt("users/me")).toHaveLength(1);
  });

  it("with a stored session and no cached user, 403 keeps the sign-in screen and removes the tokens", async () => {
    seedSession();
    server.routes.set("GET users/me", () => ({ status: 403 }));
    mount();
    await until(() => server.seenAt("users/me").length === 1, "users/me");
    await until(() => readToken("refresh") === undefined, "the tokens to go");
    expect(container.querySelector('[data-testid="signin"]')).not.toBeNull();
    expect(server.seenAt("users/me")).toHaveLength(1); // no loop
  });

  it("a close asked right after a sign-out waits until the ended session is on disk", async () => {
    seedSession();
    fake.files.set("userinfo.json", JSON.stringify(CACHED));
    server.routes.set("GET users/me", () => ({ json: FRESH }));
    mount();
    await until(() => container.querySelector('[data-testid="page-frame"]') !== null, "the frame");
    await tokenWritesSettled();
    // The host protects the copies slowly, as a keyring may.
    const g = gate();
    const quick = fake.handlers.get("protect_text") ?? ((a) => protect(String(a?.text)));
    fake.handlers.set("protect_text", async (a) => {
      await g.opened;
      return quick(a);
    });
    signOut();
    fake.emit("window://close-requested", {});
    await flush(10);
    expect(fake.callsOf("window_close_ready")).toEqual([]);
    g.open();
    await until(() => fake.callsOf("window_close_ready").length === 1, "the page's answer");
    const mirror = JSON.parse(fake.files.get("local-storage.json")!) as Record<string, string>;
    expect(atob(mirror[localKey("refresh")].slice(3))).toMatch(/^:/); // the emptied copy
  });

  it("the event channel belongs to one session: closed on sign-out, opened anew for the next", async () => {
    seedSession();
    fake.files.set("userinfo.json", JSON.stringify(CACHED));
    server.routes.set("GET users/me", () => ({ json: FRESH }));
    mount();
    await until(() => fake.callsOf("ws_connect").length === 1, "the channel");
    signOut();
    expect(fake.callsOf("ws_close").map((c) => c.args)).toEqual([{ id: 1, code: 1000, reason: "Disconnected by client" }]);
    await flush(10);
    expect(fake.callsOf("ws_connect")).toHaveLength(1); // signed out: no channel
    storeSession("A-second", "R-second", loadUser);
    await until(() => fake.callsOf("ws_connect").length === 2, "the second session's channel");
    expect(fake.callsOf("ws_connect")[1].args!.headers).toEqual({ Authorization: "Bearer A-second" });
    // A session that replaces the shown one (a sign-in link) gets its own channel at once.
    storeSession("A-third", "R-third", loadUser);
    expect(fake.callsOf("ws_close")).toHaveLength(2);
    await until(() => fake.callsOf("ws_connect").length === 3, "the third session's channel");
    expect(fake.callsOf("ws_connect")[2].args!.headers).toEqual({ Authorization: "Bearer A-third" });
    s.setUserInfo({ ...FRESH, level: 10 }); // a new record of the same session opens nothing
    await flush(10);
    expect(fake.callsOf("ws_connect")).toHaveLength(3);
  });

  it("a link delivered while running is handled; signed in or not", async () => {
    mount();
    fake.emit("deep-link://new-url", ["velm://anime?id=42"]);
    // Links wait until the stored session has been read.
    await until(() => s.currentPageLoading() === "anime", "the link's page");
    expect(s.pageProps()).toEqual({ id: 42 });
    expect(s.currentPageLoading()).toBe("anime");
  });

  it("the link the application was started with is followed once, after the cached user is shown", async () => {
    seedSession();
    fake.files.set("userinfo.json", JSON.stringify(CACHED));
    server.routes.set("GET users/me", () => ({ json: FRESH }));
    fake.handlers.set("deep_link_get_current", () => {
      expect(s.userInfo()).toBeDefined(); // asked only once the session's user is known
      return "velm://anime?id=7";
    });
    mount();
    await until(() => s.currentPageLoading() === "anime", "the start link's page");
    expect(s.pageProps()).toEqual({ id: 7 });
    expect(fake.callsOf("deep_link_get_current")).toHaveLength(1);
  });

  it("a link handed over before the start link is known wins over it", async () => {
    fake.handlers.set("deep_link_get_current", () => "velm://anime?id=7");
    mount();
    fake.emit("deep-link://new-url", ["velm://profile?username=aoi"]);
    await flush(10);
    expect(s.pageProps()).toEqual({ username: "aoi" });
  });
});
