// The session: three tokens, each kept twice — as a cookie of the UI's
// origin and as a protected local copy in the local store (on the host's
// custom scheme cookies are not kept, so there the local copy carries the
// session). The local copies are protected by the host (`protect_text`)
// before they reach the local store and its mirror file; they are turned
// back into their plain form once at start and kept in memory.
//
// Nothing here writes a token, a link carrying tokens or a sign-in secret
// to the console.
import { installRequestHook, type OutgoingRequest } from "./api";
import { postAuthAccess, postAuthRefresh } from "./endpoints";
import { invoke } from "./host";
import { logError } from "./log";
import { createListeners } from "./listeners";
import { tokenCopy } from "./preferences";
import { getStoredValue, onStoreRestored, setStoredValue } from "./storage";
import { setUserInfo } from "./state";

export type TokenName = "access" | "refresh" | "refreshTime";

export const TOKEN_NAMES: readonly TokenName[] = ["access", "refresh", "refreshTime"];

export const ACCESS_LIFETIME = 43200;
export const REFRESH_LIFETIME = 604800;
export const REFRESH_TIME_LIFETIME = 518400;

export function localKey(name: TokenName): string {
  return tokenCopy(name).key;
}

const nowSeconds = () => Math.floor(Date.now() / 1000);

interface LocalCopy {
  /** Plain form "value:expiry", or undefined when absent or unreadable. */
  plain: string | undefined;
  /** The protected text this copy came from or was written as. */
  raw: string | null;
}

const local = new Map<TokenName, LocalCopy>();
/** Writes whose protected form has not reached the local store yet. */
const pending = new Map<TokenName, number>();
let writeChain: Promise<void> = Promise.resolve();
let ready: Promise<void> = Promise.resolve();
let unsubscribeRestore: (() => void) | undefined;

async function protect(text: string): Promise<string> {
  const out = await invoke("protect_text", { text });
  if (typeof out !== "string") throw new Error("protect_text answered with something other than text");
  return out;
}

async function unprotect(text: string): Promise<string> {
  const out = await invoke("unprotect_text", { text });
  if (typeof out !== "string") throw new Error("unprotect_text answered with something other than text");
  return out;
}

async function loadLocalCopy(name: TokenName, raw: string | null): Promise<void> {
  if (raw === null) {
    local.set(name, { plain: undefined, raw });
    return;
  }
  let plain: string | undefined;
  try {
    plain = await unprotect(raw);
  } catch (err) {
    // A copy that cannot be unprotected counts as absent.
    logError(`the stored ${name} token could not be read`, err instanceof Error ? err.message : undefined);
  }
  // A write made meanwhile wins over what was read.
  if (!pending.has(name) && getStoredValue(localKey(name)) === raw) local.set(name, { plain, raw });
}

/**
 * Reads the protected local copies (at once, before anything can change the
 * local store) and unprotects them. Requests wait for it.
 */
export function initTokenStore(): Promise<void> {
  installRequestHook(decorateRequest);
  const raws = TOKEN_NAMES.map((n) => [n, getStoredValue(localKey(n))] as const);
  for (const [n, raw] of raws) if (!local.has(n)) local.set(n, { plain: undefined, raw });
  ready = Promise.all(raws.map(([n, raw]) => loadLocalCopy(n, raw))).then(() => undefined);
  unsubscribeRestore?.();
  // Whoever waits for the store (requests, sign-in links) also waits for the
  // copies a restore brought back.
  unsubscribeRestore = onStoreRestored(() => {
    ready = ready.then(() => reloadChangedCopies());
  });
  return ready;
}

const reloadListeners = createListeners("a token reload listener");

/** Calls the listener whenever the restore of the local store brought back different token copies. */
export const onTokensReloaded = reloadListeners.add;

/** After the local store was restored from its mirror: re-read copies that changed. */
async function reloadChangedCopies(): Promise<void> {
  let changed = false;
  await Promise.all(
    TOKEN_NAMES.map((n) => {
      const raw = getStoredValue(localKey(n));
      if (pending.has(n) || raw === (local.get(n)?.raw ?? null)) return undefined;
      changed = true;
      return loadLocalCopy(n, raw);
    }),
  );
  if (changed) reloadListeners.emit();
}

export function tokenStoreReady(): Promise<void> {
  return ready;
}

/** Waits until every started local-copy write has reached the local store. */
export function tokenWritesSettled(): Promise<void> {
  return writeChain;
}

function readCookie(name: string): string | undefined {
  const all = typeof document !== "undefined" ? document.cookie : "";
  for (const part of all.split(";")) {
    const eq = part.indexOf("=");
    if (eq < 0) continue;
    if (part.slice(0, eq).trim() === name) return part.slice(eq + 1).trim();
  }
  return undefined;
}

/** The token's value, or undefined when absent or expired. */
export function readToken(name: TokenName): string | undefined {
  try {
    const cookie = readCookie(name);
    if (cookie) return cookie;
    const plain = local.get(name)?.plain;
    if (plain === undefined) return undefined;
    const colon = plain.lastIndexOf(":");
    const value = colon < 0 ? plain : plain.slice(0, colon);
    const expiryText = colon < 0 ? "" : plain.slice(colon + 1);
    const expiry = expiryText === "" ? 0 : Number(expiryText);
    if (!(nowSeconds() <= expiry)) return undefined; // past expiry, or not a number
    return value === "" ? undefined : value;
  } catch (err) {
    logError(`reading the ${name} token failed`, err instanceof Error ? err.name : undefined);
    return undefined;
  }
}

/** Writes the cookie and the protected local copy. */
export function writeToken(name: TokenName, value: string, lifetime: number): void {
  try {
    document.cookie = `${name}=${value}; max-age=${lifetime}`;
  } catch {
    logError(`writing the ${name} cookie failed`);
  }
  const plain = `${value}:${nowSeconds() + lifetime}`;
  local.set(name, { plain, raw: local.get(name)?.raw ?? null });
  pending.set(name, (pending.get(name) ?? 0) + 1);
  writeChain = writeChain.then(async () => {
    try {
      const raw = await protect(plain);
      setStoredValue(localKey(name), raw);
      const copy = local.get(name);
      if (copy && copy.plain === plain) copy.raw = raw;
    } catch (err) {
      logError(`storing the ${name} token failed`, err instanceof Error ? err.message : undefined);
    } finally {
      const left = (pending.get(name) ?? 1) - 1;
      if (left <= 0) pending.delete(name);
      else pending.set(name, left);
    }
  });
}

let sessionEpoch = 0;

/**
 * Changes whenever a session is stored or ended. Work started for one
 * session (such as a `users/me` request or a token renewal) compares it
 * before acting on its answer, so a late answer never undoes a sign-out or
 * a newer sign-in.
 */
export function currentSessionEpoch(): number {
  return sessionEpoch;
}

const sessionListeners = createListeners("a session change listener");

/**
 * Calls the listener after every change of the session (ended, or a new
 * one stored), once the tokens of the new state are in place.
 */
export const onSessionChanged = sessionListeners.add;

/** Deletes all three tokens (cookies vanish, local copies expire). */
export function clearTokens(): void {
  sessionEpoch++;
  for (const n of TOKEN_NAMES) writeToken(n, "", -1);
  sessionListeners.emit();
}

/** Stores a new session from a sign-in, then runs `after` (which loads the user). */
export function storeSession(accessToken: string, refreshToken: string, after: () => unknown): void {
  sessionEpoch++;
  writeToken("access", accessToken, ACCESS_LIFETIME);
  writeToken("refresh", refreshToken, REFRESH_LIFETIME);
  writeToken("refreshTime", String(Date.now()), REFRESH_TIME_LIFETIME);
  sessionListeners.emit();
  try {
    const r = after();
    if (r instanceof Promise) r.catch((err) => logError("loading the user failed", err));
  } catch (err) {
    logError("loading the user failed", err);
  }
}

/** Sign-out: tokens deleted, user absent. No service call. */
export function signOut(): void {
  clearTokens();
  setUserInfo(undefined);
}

function parseTokens(text: string): { accessToken?: unknown; refreshToken?: unknown } {
  const body = JSON.parse(text) as unknown;
  return body && typeof body === "object" ? (body as { accessToken?: unknown; refreshToken?: unknown }) : {};
}

const nonEmpty = (v: unknown): v is string => typeof v === "string" && v !== "";

/**
 * Runs before every request of the service client: sets the bearer header
 * and renews the tokens — both (when the renewal stamp is gone) and then the
 * access token (when it was absent).
 */
export async function decorateRequest(req: OutgoingRequest): Promise<void> {
  await ready;
  // A renewal answer belongs to the session it was asked for: after a
  // sign-out or another sign-in meanwhile it changes nothing.
  const epoch = sessionEpoch;
  const stillCurrent = () => epoch === sessionEpoch;
  try {
    const access = readToken("access");
    const refresh = readToken("refresh");
    const stamp = readToken("refreshTime");
    if (access) req.headers["Authorization"] = `Bearer ${access}`;

    if (refresh && !stamp) {
      const res = await postAuthRefresh(refresh);
      if (!stillCurrent()) return;
      if (res.status === 200 || res.status === 201) {
        const body = parseTokensSafely(res.text, "users/auth/refresh");
        if (nonEmpty(body.accessToken) && nonEmpty(body.refreshToken)) {
          writeToken("access", body.accessToken, ACCESS_LIFETIME);
          writeToken("refresh", body.refreshToken, REFRESH_LIFETIME);
          writeToken("refreshTime", String(Date.now()), REFRESH_TIME_LIFETIME);
          req.headers["Authorization"] = `Bearer ${body.accessToken}`;
        }
      }
    }

    if (!access && refresh) {
      const res = await postAuthAccess(refresh);
      if (!stillCurrent()) return;
      if (res.status === 200 || res.status === 201) {
        const body = parseTokensSafely(res.text, "users/auth/access");
        if (nonEmpty(body.accessToken)) {
          writeToken("access", body.accessToken, ACCESS_LIFETIME);
          req.headers["Authorization"] = `Bearer ${body.accessToken}`;
        }
      }
    }
  } catch (err) {
    logError("renewing the session failed", err instanceof Error ? err.message : undefined);
  }
}

class RenewalBodyError extends Error {}

function parseTokensSafely(text: string, route: string) {
  try {
    return parseTokens(text);
  } catch {
    // The parser's message would quote the body, which may hold tokens.
    throw new RenewalBodyError(`${route} answered with a body that is not JSON`);
  }
}

/** Forgets everything in memory (tests). */
export function resetTokenStoreForTests(): void {
  local.clear();
  pending.clear();
  writeChain = Promise.resolve();
  ready = Promise.resolve();
  unsubscribeRestore?.();
  unsubscribeRestore = undefined;
}
