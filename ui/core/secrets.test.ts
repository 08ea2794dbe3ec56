// No token, no link carrying tokens, no password and no e-mail code ever
// reaches the developer console, whatever the flow and however it fails.
import { createComponent } from "solid-js";
import { render } from "solid-js/web";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { connectEventChannel, resetEventChannelForTests } from "./channel";
import { handleDeepLink } from "./deeplink";
import { getMe } from "./endpoints";
import { installFakeHost, removeFakeHost, until } from "../testing/fakeHost";
import {
  clearTokens,
  initTokenStore,
  localKey,
  readToken,
  resetTokenStoreForTests,
  tokenWritesSettled,
  writeToken,
} from "./session";
import { SignIn } from "./SignIn";
import * as s from "./state";
import { startTestService, type TestService } from "../testing/testService";
import { loadUser } from "./user";

const SECRETS = [
  "PW-SECRET-1",
  "CODE-SECRET-2",
  // The code as sent (the form drops its "R").
  "CODE-SECET-2",
  "LINK-ACCESS-3",
  "LINK-REFRESH-3",
  "LINK-ACCESS-4",
  "BODY-TOKEN-5",
  "RENEWED-ACCESS-6",
  "RENEWED-REFRESH-6",
  "LOCAL-7",
  "CHANNEL-ACCESS-8",
  "LOGIN-ACCESS-9",
  "LOGIN-REFRESH-9",
];

let server: TestService;
beforeAll(async () => {
  server = await startTestService();
});
afterAll(() => server.close());

describe("console safety", () => {
  it("no flow writes a secret to the console", async () => {
    const out: string[] = [];
    for (const level of ["log", "info", "warn", "error", "debug", "trace"] as const) {
      vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
        out.push(
          args
            .map((a) => (a instanceof Error ? `${a.message} ${a.stack}` : typeof a === "string" ? a : JSON.stringify(a)))
            .join(" "),
        );
      });
    }
    localStorage.clear();
    resetTokenStoreForTests();
    resetEventChannelForTests();
    s.resetState();
    const fake = installFakeHost({ config: { apiBase: server.apiBase } });

    // A local copy the host cannot unprotect.
    localStorage.setItem(localKey("refresh"), `LOCAL-7:${Math.floor(Date.now() / 1000) + 100}`);
    await initTokenStore();

    // Sign-in screen: password failure, password success, e-mail code failure.
    const container = document.createElement("div");
    document.body.appendChild(container);
    const dispose = render(() => createComponent(SignIn, { onSignedIn: () => {} }), container);
    const q = (id: string) => container.querySelector(`[data-testid="${id}"]`) as HTMLInputElement;
    const type = (id: string, v: string) => {
      q(id).value = v;
      q(id).dispatchEvent(new InputEvent("input", { bubbles: true }));
    };
    server.routes.set("POST app2/auth/login", (r) =>
      r.body.includes("right") ? { json: { accessToken: "LOGIN-ACCESS-9", refreshToken: "LOGIN-REFRESH-9" } } : { status: 401, raw: r.body },
    );
    type("signin-username", "demo");
    type("signin-password", "PW-SECRET-1");
    q("signin-submit").click();
    await until(() => q("signin-error") !== null, "the refused sign-in's error");
    expect(server.seenAt("app2/auth/login").map((r) => JSON.parse(r.body).password)).toEqual(["PW-SECRET-1"]);
    type("signin-username", "demo");
    type("signin-password", "PW-SECRET-1-right");
    q("signin-submit").click();
    // The second sign-in's answer must be handled before the form changes.
    await until(
      () => server.seenAt("app2/auth/login").length === 2 && q("signin-busy") === null,
      "the second sign-in's answer",
    );
    expect(JSON.parse(server.seenAt("app2/auth/login")[1].body).password).toBe("PW-SECRET-1-right");
    expect(readToken("access")).toBe("LOGIN-ACCESS-9");
    // That session ends, so the forms take input again for the e-mail flow.
    clearTokens();
    q("signin-other-methods").click();
    q("signin-menu-email").click();
    server.routes.set("POST app2/auth/email/send", () => ({ status: 200 }));
    server.routes.set("POST app2/auth/email/login", (r) => ({ status: 400, raw: r.body }));
    type("signin-email", "demo@velmora.test");
    q("signin-submit").click();
    await until(() => q("signin-code") !== null, "the e-mail code field");
    expect(server.seenAt("app2/auth/email/send")).toHaveLength(1);
    type("signin-code", "CODE-SECRET-2");
    q("signin-submit").click();
    await until(() => q("signin-error") !== null, "the refused code's error");
    expect(server.seenAt("app2/auth/email/login").map((r) => JSON.parse(r.body).code)).toEqual(["CODE-SECET-2"]);
    dispose();
    container.remove();

    // Links: a sign-in link (signed out, so it signs in) and a broken one that carries a token.
    handleDeepLink(["velm://auth?access=LINK-ACCESS-3&refresh=LINK-REFRESH-3"]);
    expect(readToken("access")).toBe("LINK-ACCESS-3");
    handleDeepLink(["auth access=LINK-ACCESS-4 not a url"]);
    handleDeepLink("velm://auth?access=LINK-ACCESS-4");
    expect(readToken("access")).toBe("LINK-ACCESS-3");

    // Renewals: a body that is not JSON but holds a token, then a good one.
    writeToken("refreshTime", "", -1);
    server.routes.set("POST users/auth/refresh", () => ({ status: 200, raw: "BODY-TOKEN-5 {" }));
    // Not a 403: that would end the session, and the good renewal below would have nothing to renew.
    server.routes.set("GET users/me", () => ({ status: 500, raw: "unavailable" }));
    const meBefore = server.seenAt("users/me").length;
    await getMe().catch(() => {});
    // The link's own user load may renew as well: at least one renewal ran, with the link's token.
    const refreshes = server.seenAt("users/auth/refresh").length;
    expect(refreshes).toBeGreaterThan(0);
    expect(server.seenAt("users/auth/refresh").map((r) => JSON.parse(r.body).refreshToken)).toContain("LINK-REFRESH-3");
    expect(server.seenAt("users/me").length).toBeGreaterThan(meBefore);
    expect(readToken("refresh")).toBe("LINK-REFRESH-3");
    server.routes.set("POST users/auth/refresh", () => ({
      status: 201,
      json: { accessToken: "RENEWED-ACCESS-6", refreshToken: "RENEWED-REFRESH-6" },
    }));
    writeToken("refreshTime", "", -1);
    await loadUser();
    await until(
      () => server.seenAt("users/me").at(-1)?.headers.authorization === "Bearer RENEWED-ACCESS-6",
      "users/me with the renewed token",
    );
    await tokenWritesSettled();
    expect(server.seenAt("users/auth/refresh").length).toBeGreaterThan(refreshes);
    expect(readToken("refresh")).toBe("RENEWED-REFRESH-6");

    // The event channel with a token, failing to connect and then failing.
    writeToken("access", "CHANNEL-ACCESS-8", 100);
    vi.useFakeTimers();
    fake.handlers.set("ws_connect", () => Promise.reject(new Error("HTTP error 401")));
    await connectEventChannel();
    fake.handlers.delete("ws_connect");
    await vi.advanceTimersByTimeAsync(3000);
    fake.emit("ws://error", { id: 1, text: "error: reset" });
    await vi.advanceTimersByTimeAsync(3000);
    vi.useRealTimers();
    const connects = fake.callsOf("ws_connect");
    expect(connects.length).toBeGreaterThan(1);
    for (const c of connects) expect(c.args?.headers).toEqual({ Authorization: "Bearer CHANNEL-ACCESS-8" });

    // A host that cannot protect.
    fake.handlers.set("protect_text", () => Promise.reject(new Error("no key")));
    writeToken("access", "LINK-ACCESS-3", 10);
    await tokenWritesSettled();

    // The flows did log their failures, each of them.
    const all = out.join("\n");
    for (const line of [
      "users/auth/refresh answered with a body that is not JSON",
      "connecting the event channel failed",
      "storing the access token failed",
    ])
      expect(all).toContain(line);
    for (const secret of SECRETS) expect(all).not.toContain(secret);
    removeFakeHost();
  });
});
