import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { getMe } from "./endpoints";
import { installFakeHost, removeFakeHost, type FakeHost } from "../testing/fakeHost";
import {
  clearTokens,
  decorateRequest,
  initTokenStore,
  localKey,
  readToken,
  resetTokenStoreForTests,
  signOut,
  storeSession,
  tokenWritesSettled,
  writeToken,
  type TokenName,
} from "./session";
import { mirrorWritten, restoreStoredValues } from "./storage";
import { gate, startTestService, unusedOrigin, type TestService } from "../testing/testService";
import { until } from "../testing/fakeHost";

const now = () => Math.floor(Date.now() / 1000);
const protect = (plain: string) => `p1:${btoa(plain)}`;
const FUTURE = () => now() + 1000;

let server: TestService;
let fake: FakeHost;

beforeAll(async () => {
  server = await startTestService();
});
afterAll(() => server.close());

function clearCookies() {
  for (const n of ["access", "refresh", "refreshTime"]) document.cookie = `${n}=; max-age=-1`;
}

/** Seeds the local copies as a previous run left them, then reads them. */
async function seed(tokens: Partial<Record<TokenName, string>>) {
  for (const [name, plain] of Object.entries(tokens)) localStorage.setItem(localKey(name as TokenName), protect(plain!));
  await initTokenStore();
}

beforeEach(() => {
  localStorage.clear();
  clearCookies();
  resetTokenStoreForTests();
  server.seen.length = 0;
  server.routes.clear();
  fake = installFakeHost({ config: { apiBase: server.apiBase } });
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});

afterEach(async () => {
  await tokenWritesSettled();
  clearCookies();
  removeFakeHost();
});

describe("readToken", () => {
  it.each<[string, string | null, string | undefined]>([
    ["an unexpired copy", "tok:FUTURE", "tok"],
    ["an expired copy", "tok:PAST", undefined],
    ["no colon (expiry counts as 0)", "tok", undefined],
    ["an empty expiry", "tok:", undefined],
    ["an expiry that is not a number", "tok:soon", undefined],
    ["an empty value", ":FUTURE", undefined],
    ["colons inside the value", "a:b:c:FUTURE", "a:b:c"],
    ["no copy at all", null, undefined],
  ])("local copy with %s", async (_name, plain, expected) => {
    if (plain !== null) {
      await seed({ access: plain.replace("FUTURE", String(FUTURE())).replace("PAST", String(now() - 1)) });
    } else {
      await initTokenStore();
    }
    expect(readToken("access")).toBe(expected);
  });

  it("a copy that cannot be unprotected counts as absent", async () => {
    localStorage.setItem(localKey("refresh"), `plain-token:${FUTURE()}`);
    await initTokenStore();
    expect(readToken("refresh")).toBeUndefined();
  });

  it("the cookie wins over the local copy; an empty cookie falls back to it", async () => {
    await seed({ access: `local:${FUTURE()}` });
    document.cookie = "access=fromcookie; max-age=100";
    expect(readToken("access")).toBe("fromcookie");
    document.cookie = "access=; max-age=100";
    expect(readToken("access")).toBe("local");
  });
});

describe("writeToken and clearTokens", () => {
  it("writes the cookie and a protected local copy, mirrored to the file", async () => {
    await initTokenStore();
    writeToken("refresh", "R-secret", 604800);
    expect(readToken("refresh")).toBe("R-secret"); // at once
    expect(document.cookie).toContain("refresh=R-secret");
    await tokenWritesSettled();
    await mirrorWritten();
    const stored = localStorage.getItem("refreshauth_token")!;
    expect(stored).not.toContain("R-secret");
    const [value, expiry] = atob(stored.slice(3)).split(":");
    expect(value).toBe("R-secret");
    expect(Number(expiry)).toBeGreaterThanOrEqual(now() + 604800 - 1);
    const mirror = fake.files.get("local-storage.json")!;
    expect(JSON.parse(mirror)).toEqual({ refreshauth_token: stored });
    expect(mirror).not.toContain("R-secret");
  });

  it("the session survives a restart through the local copies alone", async () => {
    await initTokenStore();
    writeToken("access", "A1", 43200);
    await tokenWritesSettled();
    clearCookies(); // the custom scheme keeps no cookies
    resetTokenStoreForTests();
    await initTokenStore();
    expect(readToken("access")).toBe("A1");
  });

  it("copies brought back by the start-up restore are read after it", async () => {
    // The web view's own store was emptied; the mirror file still holds the copies.
    fake.files.set("local-storage.json", JSON.stringify({ [localKey("refresh")]: protect(`R9:${FUTURE()}`) }));
    await initTokenStore();
    expect(readToken("refresh")).toBeUndefined();
    await restoreStoredValues();
    await vi.waitFor(() => expect(readToken("refresh")).toBe("R9"));
  });

  it("clearTokens removes all three", async () => {
    await initTokenStore();
    writeToken("access", "A", 43200);
    writeToken("refresh", "R", 604800);
    writeToken("refreshTime", "1", 518400);
    clearTokens();
    expect(["access", "refresh", "refreshTime"].map((n) => readToken(n as TokenName))).toEqual([undefined, undefined, undefined]);
    expect(document.cookie).toBe("");
    await tokenWritesSettled();
    const [, expiry] = atob(localStorage.getItem("accessauth_token")!.slice(3)).split(":");
    expect(Number(expiry)).toBeLessThan(now());
  });

  it("a failed protection stores no local copy and never the plain token", async () => {
    await initTokenStore();
    fake.handlers.set("protect_text", () => {
      throw new Error("no key");
    });
    writeToken("access", "A-plain", 43200);
    await tokenWritesSettled();
    expect(localStorage.getItem("accessauth_token")).toBeNull();
  });
});

describe("decorateRequest", () => {
  type Case = {
    name: string;
    tokens: Partial<Record<TokenName, string>>;
    refresh?: { status: number; json?: unknown; raw?: string };
    access?: { status: number; json?: unknown };
    calls: string[];
    header: string | undefined;
    after: Partial<Record<TokenName, string | undefined>>;
    refreshBody?: string;
  };
  const cases: Case[] = [
    {
      name: "access expired, stamp valid: access renewal",
      tokens: { refresh: "R0", refreshTime: "1" },
      access: { status: 200, json: { accessToken: "A1" } },
      calls: ["users/auth/access"],
      header: "Bearer A1",
      after: { access: "A1", refresh: "R0" },
    },
    {
      name: "stamp expired, 201 with both tokens: full renewal",
      tokens: { access: "A0", refresh: "R0" },
      refresh: { status: 201, json: { accessToken: "A1", refreshToken: "R1" } },
      calls: ["users/auth/refresh"],
      header: "Bearer A1",
      after: { access: "A1", refresh: "R1" },
    },
    {
      name: "both renewals for one request, full first, access with the old refresh token",
      tokens: { refresh: "R0" },
      refresh: { status: 200, json: { accessToken: "A1", refreshToken: "R1" } },
      access: { status: 200, json: { accessToken: "A2" } },
      calls: ["users/auth/refresh", "users/auth/access"],
      header: "Bearer A2",
      after: { access: "A2", refresh: "R1" },
      refreshBody: "R0",
    },
    {
      name: "renewal failure: nothing stored, the old header stays",
      tokens: { access: "A0", refresh: "R0" },
      refresh: { status: 500, json: { message: "down" } },
      calls: ["users/auth/refresh"],
      header: "Bearer A0",
      after: { access: "A0", refresh: "R0", refreshTime: undefined },
    },
    {
      name: "an answer other than 200 or 201 changes nothing",
      tokens: { refresh: "R0", refreshTime: "1" },
      access: { status: 202, json: { accessToken: "A1" } },
      calls: ["users/auth/access"],
      header: undefined,
      after: { access: undefined },
    },
    {
      name: "body without both tokens changes nothing",
      tokens: { access: "A0", refresh: "R0" },
      refresh: { status: 200, json: { accessToken: "A1" } },
      calls: ["users/auth/refresh"],
      header: "Bearer A0",
      after: { access: "A0", refresh: "R0", refreshTime: undefined },
    },
    {
      name: "a body that is not JSON ends the renewal",
      tokens: { refresh: "R0" },
      refresh: { status: 200, raw: "not json" },
      access: { status: 200, json: { accessToken: "A2" } },
      calls: ["users/auth/refresh"],
      header: undefined,
      after: { access: undefined },
    },
    {
      name: "no refresh token: no renewal, no header",
      tokens: {},
      calls: [],
      header: undefined,
      after: {},
    },
    {
      name: "all present: header only",
      tokens: { access: "A0", refresh: "R0", refreshTime: "1" },
      calls: [],
      header: "Bearer A0",
      after: { access: "A0" },
    },
  ];

  it.each(cases)("$name", async (c) => {
    const f = FUTURE();
    await seed(Object.fromEntries(Object.entries(c.tokens).map(([k, v]) => [k, `${v}:${f}`])));
    if (c.refresh) server.routes.set("POST users/auth/refresh", () => c.refresh!);
    if (c.access) server.routes.set("POST users/auth/access", () => c.access!);
    server.routes.set("GET users/me", () => ({ json: { id: "1", username: "demo", level: 1 } }));

    await getMe();

    const seenPaths = server.seen.map((r) => r.path);
    expect(seenPaths).toEqual([...c.calls, "users/me"]);
    expect(server.seenAt("users/me")[0].headers.authorization).toBe(c.header);
    for (const r of server.seen.filter((r) => r.path.startsWith("users/auth/"))) {
      expect(r.headers["content-type"]).toBe("application/json");
      expect(r.headers.authorization).toBeUndefined();
    }
    if (c.refreshBody) {
      expect(JSON.parse(server.seenAt("users/auth/access")[0].body)).toEqual({ refreshToken: c.refreshBody });
    }
    for (const [name, value] of Object.entries(c.after)) expect(readToken(name as TokenName)).toBe(value);
    if (c.calls.includes("users/auth/refresh") && c.after.refresh === "R1") {
      expect(Number(readToken("refreshTime"))).toBeGreaterThan(Date.now() - 60000);
    }
  });

  it("a renewal that fails in transport leaves the request as it was", async () => {
    await seed({ access: `A0:${FUTURE()}`, refresh: `R0:${FUTURE()}` });
    window.velmoraHost!.config.apiBase = `${await unusedOrigin()}/api/`;
    const req = { method: "GET", path: "users/me", headers: {} as Record<string, string> };
    await decorateRequest(req);
    expect(req.headers.Authorization).toBe("Bearer A0");
    expect(readToken("access")).toBe("A0");
  });
});

describe("a renewal answer for a session that is gone", () => {
  /** The plain token values of the mirror file's local copies. */
  function mirrorTokens(): Record<string, string> {
    const mirror = JSON.parse(fake.files.get("local-storage.json") ?? "{}") as Record<string, string>;
    const out: Record<string, string> = {};
    for (const n of ["access", "refresh"] as TokenName[]) {
      const stored = mirror[localKey(n)];
      const plain = stored ? atob(stored.slice(3)) : "";
      out[n] = plain.slice(0, plain.lastIndexOf(":"));
    }
    return out;
  }

  it.each([
    {
      name: "sign-out meanwhile: the old session stays ended",
      meanwhile: () => signOut(),
      after: { access: undefined, refresh: undefined },
      mirror: { access: "", refresh: "" },
    },
    {
      name: "another sign-in meanwhile: the new session's tokens stay",
      meanwhile: () => storeSession("A-new", "R-new", () => {}),
      after: { access: "A-new", refresh: "R-new" },
      mirror: { access: "A-new", refresh: "R-new" },
    },
  ])("$name", async ({ meanwhile, after, mirror }) => {
    await seed({ access: `A0:${FUTURE()}`, refresh: `R0:${FUTURE()}` }); // no renewal stamp: a full renewal follows
    const held = gate();
    server.routes.set("POST users/auth/refresh", () => ({
      status: 201,
      json: { accessToken: "A-old", refreshToken: "R-old" },
      wait: held.promise,
    }));
    server.routes.set("GET users/me", () => ({ json: { id: "1", username: "demo", level: 1 } }));

    const request = getMe();
    await until(() => server.seenAt("users/auth/refresh").length === 1, "the renewal");
    meanwhile();
    held.open();
    await request;

    expect({ access: readToken("access"), refresh: readToken("refresh") }).toEqual(after);
    await tokenWritesSettled();
    await mirrorWritten();
    expect(mirrorTokens()).toEqual(mirror);
  });
});
