import { createComponent } from "solid-js";
import { render } from "solid-js/web";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeHost, removeFakeHost, type FakeHost, until } from "../testing/fakeHost";
import { clearTokens, initTokenStore, readToken, resetTokenStoreForTests, tokenWritesSettled } from "./session";
import { ERROR_TEXT, prepareEmailCode, SignIn, startingMode } from "./SignIn";
import { gate, startTestService, type TestService } from "../testing/testService";

let server: TestService;
let fake: FakeHost;
let container: HTMLDivElement;
let dispose: (() => void) | undefined;
let signedIn: ReturnType<typeof vi.fn>;

beforeAll(async () => {
  server = await startTestService();
});
afterAll(() => server.close());

const el = (id: string) => container.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const input = (id: string) => el(id) as HTMLInputElement;

function type(id: string, value: string) {
  const i = input(id);
  i.value = value;
  i.dispatchEvent(new InputEvent("input", { bubbles: true }));
}

function mount(osType = "linux") {
  fake = installFakeHost({ config: { apiBase: server.apiBase, siteUrl: "http://site.test" }, os: { type: osType } });
  signedIn = vi.fn();
  container = document.createElement("div");
  document.body.appendChild(container);
  dispose = render(() => createComponent(SignIn, { onSignedIn: signedIn }), container);
}

beforeEach(async () => {
  localStorage.clear();
  resetTokenStoreForTests();
  await initTokenStore();
  server.seen.length = 0;
  server.routes.clear();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(async () => {
  dispose?.();
  dispose = undefined;
  container?.remove();
  await tokenWritesSettled();
  for (const n of ["access", "refresh", "refreshTime"]) document.cookie = `${n}=; max-age=-1`;
  removeFakeHost();
});

describe("e-mail code letters", () => {
  it.each([
    ["123456", "123456"],
    ["12L34r56", "123456"],
    ["L1L2", "1L2"],
    ["lLrR9", "9"],
    ["rrRR", "rR"],
    ["", ""],
  ])("%j is sent as %j", (typed, sent) => {
    expect(prepareEmailCode(typed)).toBe(sent);
  });
});

describe("sign-in screen", () => {
  it.each([
    ["linux", "passwd"],
    ["windows", "browser"],
    ["macos", "passwd"],
  ])("starts on %s in mode %s", (os, mode) => {
    expect(startingMode(os)).toBe(mode);
    mount(os);
    expect(el("signin")!.dataset.mode).toBe(mode);
  });

  it("the menu switches modes and keeps the texts", () => {
    mount();
    type("signin-username", "someone@mail.test");
    el("signin-other-methods")!.click();
    expect(el("signin-other-methods")).toBeNull();
    expect(el("signin-menu-email")!.textContent).toBe("с Email");
    el("signin-menu-email")!.click();
    expect(input("signin-email").value).toBe("someone@mail.test");
    el("signin-other-methods")!.click();
    el("signin-menu-browser")!.click();
    el("signin-browser")!.click();
    expect(fake.callsOf("open_in_browser")[0].args).toEqual({ url: "http://site.test/auth/goapp" });
  });

  it("password sign-in stores the session and runs the after-sign-in operation", async () => {
    server.routes.set("POST app2/auth/login", () => ({ json: { accessToken: "A1", refreshToken: "R1" } }));
    mount();
    type("signin-username", "demo");
    type("signin-password", "velmora-demo");
    el("signin-submit")!.click();
    expect(el("signin-busy")).not.toBeNull();
    await until(() => signedIn.mock.calls.length === 1, "sign-in");
    expect(el("signin-busy")).toBeNull();
    expect(JSON.parse(server.seen[0].body)).toEqual({ username: "demo", password: "velmora-demo" });
    expect([readToken("access"), readToken("refresh")]).toEqual(["A1", "R1"]);
    expect(readToken("refreshTime")).toMatch(/^\d+$/);
  });

  it("a wrong password shows the error line and empties both fields", async () => {
    server.routes.set("POST app2/auth/login", () => ({ status: 401 }));
    mount();
    type("signin-username", "demo");
    type("signin-password", "wrong");
    el("signin-submit")!.click();
    await until(() => el("signin-error") !== null, "the error line");
    expect(el("signin-error")!.textContent).toBe(ERROR_TEXT);
    expect(input("signin-username").value).toBe("");
    expect(input("signin-password").value).toBe("");
    expect(el("signin-busy")).toBeNull();
  });

  it("a successful answer without both tokens only ends busy", async () => {
    server.routes.set("POST app2/auth/login", () => ({ json: { accessToken: "A1" } }));
    mount();
    el("signin-submit")!.click();
    await until(() => server.seen.length === 1 && el("signin-busy") === null, "the answer");
    expect(signedIn).not.toHaveBeenCalled();
    expect(el("signin-error")).toBeNull();
  });

  it.each([[""], ["no-at-sign"]])("e-mail %j: error at once, no request", async (email) => {
    mount();
    el("signin-other-methods")!.click();
    el("signin-menu-email")!.click();
    type("signin-email", email);
    el("signin-submit")!.click();
    expect(el("signin-error")!.textContent).toBe(ERROR_TEXT);
    expect(el("signin-busy")).toBeNull();
    // A good address then goes out as the first and only request.
    await flush(); // the refused press has ended
    type("signin-email", "demo@velmora.test");
    el("signin-submit")!.click();
    await until(() => server.seen.length === 1, "the good address's request");
    expect(server.seen.map((r) => JSON.parse(r.body).email)).toEqual(["demo@velmora.test"]);
  });

  it("e-mail code: request, then sign-in with the letters removed", async () => {
    server.routes.set("POST app2/auth/email/send", () => ({ status: 200 }));
    server.routes.set("POST app2/auth/email/login", () => ({ json: { accessToken: "A2", refreshToken: "R2" } }));
    mount();
    el("signin-other-methods")!.click();
    el("signin-menu-email")!.click();
    expect(el("signin-code")).toBeNull();
    type("signin-email", "demo@velmora.test");
    el("signin-submit")!.click();
    await until(() => el("signin-code") !== null, "the code field");
    expect(JSON.parse(server.seen[0].body)).toEqual({ redirect: "http://site.test/auth/email", email: "demo@velmora.test" });
    type("signin-code", "12L34r56");
    el("signin-submit")!.click();
    await until(() => signedIn.mock.calls.length === 1, "sign-in");
    expect(JSON.parse(server.seenAt("app2/auth/email/login")[0].body)).toEqual({ code: "123456" });
    expect(readToken("access")).toBe("A2");
  });

  it("e-mail code request failure empties both texts; code failure keeps them", async () => {
    server.routes.set("POST app2/auth/email/send", () => ({ status: 500 }));
    mount();
    el("signin-other-methods")!.click();
    el("signin-menu-email")!.click();
    type("signin-email", "demo@velmora.test");
    el("signin-submit")!.click();
    await until(() => el("signin-error") !== null, "the error line");
    expect(input("signin-email").value).toBe("");

    server.routes.set("POST app2/auth/email/send", () => ({ status: 200 }));
    server.routes.set("POST app2/auth/email/login", () => ({ status: 400 }));
    type("signin-email", "demo@velmora.test");
    el("signin-submit")!.click();
    await until(() => el("signin-code") !== null && el("signin-error") === null, "the code field");
    type("signin-code", "999999");
    el("signin-submit")!.click();
    await until(() => el("signin-error") !== null, "the error line");
    expect(input("signin-email").value).toBe("demo@velmora.test");
    expect(input("signin-code").value).toBe("999999");
    expect(signedIn).not.toHaveBeenCalled();
  });
});

describe("one request at a time per form", () => {
  const toEmailForm = () => {
    el("signin-other-methods")!.click();
    el("signin-menu-email")!.click();
    type("signin-email", "demo@velmora.test");
  };
  it.each([
    { name: "password sign-in", route: "app2/auth/login", prepare: () => type("signin-username", "demo"), signsIn: true },
    { name: "e-mail code request", route: "app2/auth/email/send", prepare: toEmailForm, signsIn: false },
    {
      name: "e-mail code sign-in",
      route: "app2/auth/email/login",
      prepare: async () => {
        toEmailForm();
        el("signin-submit")!.click();
        await until(() => el("signin-code") !== null, "the code field");
        type("signin-code", "12345678");
      },
      signsIn: true,
    },
  ])("$name: a double submit sends one request, and the first answer decides", async ({ route, prepare, signsIn }) => {
    const held = gate();
    server.routes.set("POST app2/auth/email/send", () => ({ status: 200 }));
    // The service takes a code once: a second request would fail.
    let answered = 0;
    server.routes.set(`POST ${route}`, () =>
      answered++ === 0 ? { json: { accessToken: "A1", refreshToken: "R1" }, wait: held.promise } : { status: 401 },
    );
    mount();
    await prepare();
    el("signin-submit")!.click();
    el("signin-submit")!.click();
    await until(() => server.seenAt(route).length === 1, "the request");
    held.open();
    await until(() => el("signin-busy") === null, "the answer");
    if (signsIn) {
      await until(() => signedIn.mock.calls.length === 1, "sign-in");
      el("signin-submit")!.click(); // the screen has not given way yet
    }
    expect(el("signin-error")).toBeNull();
    // Every press above was handled once a later request, which must go out, has arrived.
    if (signsIn) {
      clearTokens(); // the session ends at once: the form sends again
      el("signin-submit")!.click();
      await until(() => server.seenAt(route).length >= 2, "the request after the session ended");
    } else {
      type("signin-code", "12345678");
      el("signin-submit")!.click();
      await until(() => server.seenAt("app2/auth/email/login").length === 1, "the code's request");
    }
    expect(server.seenAt(route)).toHaveLength(signsIn ? 2 : 1);
  });

  it("after the stored session ends at once, the form sends again", async () => {
    server.routes.set("POST app2/auth/login", () => ({ json: { accessToken: "A1", refreshToken: "R1" } }));
    mount();
    el("signin-submit")!.click();
    await until(() => signedIn.mock.calls.length === 1, "sign-in");
    clearTokens(); // users/me refused the session
    el("signin-submit")!.click();
    await until(() => server.seenAt("app2/auth/login").length === 2, "the second request");
  });
});
