import { createComponent } from "solid-js";
import { render } from "solid-js/web";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { AccountSwitchDialog } from "./AccountSwitchDialog";
import { ACCEPT_DELAY_MS } from "./AccountSwitchDialog";
import { handleDeepLink, noteSignInStarted, pendingSwitch, resetDeepLinksForTests, SIGN_IN_LINK_WINDOW_MS } from "./deeplink";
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
      name: "auth with both tokens stores nothing before it was checked",
      payload: ["velm://auth?access=AX&refresh=RX"],
      tokens: { access: undefined, refresh: undefined },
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
      tokens: { access: undefined, refresh: undefined },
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

  it("the link answering a browser sign-in started here signs in, stamp and user included", async () => {
    const host = window.velmoraHost!;
    const spy = vi.spyOn(host, "invoke");
    noteSignInStarted();
    handleDeepLink(["velm://auth?access=AX&refresh=RX"]);
    await until(() => readToken("access") === "AX", "the session");
    expect(readToken("refresh")).toBe("RX");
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
    handleDeepLink(["velm://auth?access=REFUSED-ACCESS&refresh=REFUSED-REFRESH"]);
    await until(() => server.seen.some((r) => r.headers.authorization === "Bearer REFUSED-ACCESS"), "the first check");
    await until(() => logged.some((line) => line.includes("refused its tokens")), "the refusal");
    handleDeepLink([LINK]);
    await until(() => pendingSwitch() !== undefined, "the question");
    handleDeepLink(["velm://auth?access=DROPPED-ACCESS&refresh=DROPPED-REFRESH"]); // dropped: a question is open
    await until(() => logged.some((line) => line.includes("a question about another one is open")), "the dropped link");
    await tokenWritesSettled();
    await mirrorWritten();
    const everything = [...logged, JSON.stringify([...fake.files]), JSON.stringify({ ...localStorage }), document.cookie];
    for (const text of everything) {
      for (const secret of ["LINK-ACCESS", "LINK-REFRESH", "REFUSED-ACCESS", "REFUSED-REFRESH", "DROPPED-ACCESS", "DROPPED-REFRESH"]) {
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
    await until(() => linkChecks().length >= 1, "the check of the link");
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
      await vi.waitFor(() => expect((el("switch-accept") as HTMLButtonElement).disabled).toBe(false), { timeout: 3000 });
      el("switch-accept")!.click();
      expect(el("switch-dialog")).toBeNull();
      expect(session()).toEqual(["LINK-ACCESS", "LINK-REFRESH"]);
      expect(s.userInfo()).toEqual(FRIEND);
      await until(() => (fake.files.get("userinfo.json") ?? "").includes("friend1"), "the user cache");
    });
  });

  describe("while signed out, or before the user is known", () => {
    const link = () => handleDeepLink([LINK]);
    /** Signed out against the test service; the link's check answers friend1. */
    async function signedOut(): Promise<void> {
      await signedInAsDemo((auth) => (auth === "Bearer LINK-ACCESS" ? { json: FRIEND } : { json: DEMO }));
      signOut();
      await tokenWritesSettled();
    }

    it.each([
      { name: "no sign-in started here: the dialog asks", started: undefined as number | undefined, asks: true },
      { name: "a browser sign-in started 14 minutes ago: signs in", started: 14 * 60 * 1000, asks: false },
      { name: "a sign-in started 16 minutes ago: the dialog asks", started: 16 * 60 * 1000, asks: true },
    ])("$name", async ({ started, asks }) => {
      await signedOut();
      if (started !== undefined) {
        const now = Date.now();
        vi.spyOn(Date, "now").mockReturnValue(now - started);
        noteSignInStarted();
        vi.mocked(Date.now).mockRestore();
      }
      link();
      if (asks) {
        await until(() => pendingSwitch() !== undefined, "the question");
        expect(pendingSwitch()!.user.username).toBe("friend1");
        expect(session()).toEqual([undefined, undefined]);
        expect(s.userInfo()).toBeUndefined();
      } else {
        await until(() => readToken("access") === "LINK-ACCESS", "the session");
        expect(pendingSwitch()).toBeUndefined(); // signed in at once, as the sign-in asked for
      }
      expect(SIGN_IN_LINK_WINDOW_MS).toBe(15 * 60 * 1000);
    });

    it("a started sign-in lets one link through, not a second", async () => {
      await signedOut();
      noteSignInStarted();
      link();
      await until(() => readToken("access") === "LINK-ACCESS", "the session");
      signOut();
      link();
      await until(() => pendingSwitch() !== undefined, "the question for the second link");
    });

    it("a session whose user is not on screen yet is still a session: the link asks", async () => {
      await signedInAsDemo((auth) => (auth === "Bearer LINK-ACCESS" ? { json: DEMO } : { json: DEMO }));
      s.setUserInfo(undefined); // start-up: tokens read, user record not loaded
      link();
      await until(() => pendingSwitch() !== undefined, "the question");
      expect(session()).toEqual(["A0", "R0"]);
    });

    it("while a question is open, further sign-in links are dropped with one console line and no token", async () => {
      await signedOut();
      const lines: string[] = [];
      vi.spyOn(console, "info").mockImplementation((...args: unknown[]) => void lines.push(args.map(String).join(" ")));
      link();
      await until(() => pendingSwitch() !== undefined, "the question");
      const asked = pendingSwitch();
      const checks = linkChecks().length;
      handleDeepLink(["velm://auth?access=SECOND-ACCESS&refresh=SECOND-REFRESH"]);
      await new Promise((r) => setTimeout(r, 30));
      expect(pendingSwitch()).toBe(asked);
      expect(server.seen.some((r) => r.headers.authorization === "Bearer SECOND-ACCESS")).toBe(false);
      expect(linkChecks().length).toBe(checks);
      const dropped = lines.filter((l) => l.includes("sign-in link was dropped"));
      expect(dropped).toHaveLength(1);
      expect(dropped[0]).not.toContain("SECOND");
    });

    it("\"Войти\" is disabled for the first second; \"Отмена\" leaves the user signed out", async () => {
      await signedOut();
      const container = document.createElement("div");
      document.body.appendChild(container);
      const dispose = render(() => createComponent(AccountSwitchDialog, {}), container);
      const el = (id: string) => container.querySelector<HTMLButtonElement>(`[data-testid="${id}"]`);
      try {
        link();
        await until(() => el("switch-dialog") !== null, "the dialog");
        const shownAt = Date.now();
        expect(el("switch-dialog-text")!.textContent).toBe("Войти как friend1?");
        expect(el("switch-accept")!.disabled).toBe(true);
        el("switch-accept")!.click();
        expect(el("switch-dialog")).not.toBeNull();
        await vi.waitFor(() => expect(el("switch-accept")!.disabled).toBe(false), { timeout: 3000 });
        expect(Date.now() - shownAt).toBeGreaterThanOrEqual(ACCEPT_DELAY_MS - 50);
        // Losing and regaining the focus arms the delay again.
        window.dispatchEvent(new FocusEvent("focus"));
        expect(el("switch-accept")!.disabled).toBe(true);
        el("switch-cancel")!.click();
        expect(el("switch-dialog")).toBeNull();
        await new Promise((r) => setTimeout(r, 20));
        expect(session()).toEqual([undefined, undefined]);
        expect(s.userInfo()).toBeUndefined();
      } finally {
        dispose();
        container.remove();
      }
    });
  });
});
