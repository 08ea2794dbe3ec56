// Links that open the application while it runs ("velm://...").
//
// A sign-in link never changes the account behind the user's back: any web
// page can open one. Whether a session exists is decided by the token store
// (a link that comes while it is still being read waits for it), not by the
// user record on screen. The link's tokens are first shown to the service
// (`users/me` with the link's access token, outside the request hook); tokens
// the service refuses are dropped. With a session, tokens of the same account
// replace it quietly and tokens of another account wait for the user's
// "Войти". Without one, the user is asked too, unless this run started a
// browser or e-mail sign-in within the last 15 minutes: that link is the
// answer to it and signs in at once. While a question is open, further
// sign-in links are dropped. Until the user agrees, the tokens live only in
// memory: never in a log, a console line or a file.
import { createSignal } from "solid-js";
import type { User } from "./api-types";
import { getMeWithToken } from "./endpoints";
import { logError, logInfo } from "./log";
import { currentSessionEpoch, onSessionChanged, readToken, storeSession, tokenStoreReady } from "./session";
import { setPage, setPageProps, setUserInfo, userInfo } from "./state";
import { saveJsonFile } from "./storage";
import { loadUser, USER_CACHE_FILE } from "./user";

/** A sign-in link for another account, waiting for the user's answer. */
export interface PendingSwitch {
  user: User;
  access: string;
  refresh: string;
  /** The link and the session it was checked against. */
  link: number;
  epoch: number;
}

const [pendingSwitch, setPendingSwitch] = createSignal<PendingSwitch | undefined>(undefined);

/** The account switch the dialog asks about, if any. */
export { pendingSwitch };

/** Counts sign-in links: a newer one supersedes the check of an older one. */
let linkCount = 0;

/** How long after a browser or e-mail sign-in was started its link signs in without a question. */
export const SIGN_IN_LINK_WINDOW_MS = 15 * 60 * 1000;

/** When this run last started a browser or e-mail sign-in (epoch ms), if it did. */
let signInStartedAt: number | undefined;

/**
 * The sign-in screen started a sign-in whose answer comes back as a link (the
 * browser sign-in, or an e-mail code request): that link may sign in without
 * a question for the next 15 minutes.
 */
export function noteSignInStarted(): void {
  signInStartedAt = Date.now();
}

/** Whether a link now answers a sign-in this run started; the start is used up by it. */
function takeExpectedSignIn(): boolean {
  const at = signInStartedAt;
  if (at === undefined) return false;
  const age = Date.now() - at;
  if (age < 0 || age > SIGN_IN_LINK_WINDOW_MS) return false;
  signInStartedAt = undefined;
  return true;
}

// A question asked for one session means nothing for another.
onSessionChanged(() => setPendingSwitch(undefined));

const isRecord = (v: unknown): v is User => v !== null && typeof v === "object" && !Array.isArray(v);

function sameAccount(a: User, b: User): boolean {
  const idA = a.id === undefined || a.id === null ? "" : String(a.id);
  const idB = b.id === undefined || b.id === null ? "" : String(b.id);
  if (idA !== "" && idB !== "") return idA === idB;
  return typeof a.username === "string" && a.username !== "" && a.username === b.username;
}

/** Stores the link's session and shows its user at once; `loadUser` then refreshes it. */
function switchTo(user: User, access: string, refresh: string): void {
  storeSession(access, refresh, () => {
    setUserInfo(user);
    void saveJsonFile(USER_CACHE_FILE, user);
    return loadUser();
  });
}

async function signInWithLink(access: string, refresh: string): Promise<void> {
  if (pendingSwitch()) {
    logInfo("a sign-in link was dropped: a question about another one is open");
    return;
  }
  const link = ++linkCount;
  // A session exists when the token store holds a refresh token, whether or
  // not its user is on screen yet.
  await tokenStoreReady();
  if (link !== linkCount || pendingSwitch()) return;
  const hadSession = readToken("refresh") !== undefined;
  if (!hadSession && takeExpectedSignIn()) {
    storeSession(access, refresh, loadUser);
    return;
  }
  const epoch = currentSessionEpoch();
  const stillCurrent = () => link === linkCount && epoch === currentSessionEpoch() && !pendingSwitch();
  let res: Awaited<ReturnType<typeof getMeWithToken>>;
  try {
    res = await getMeWithToken(access);
  } catch (err) {
    if (stillCurrent()) {
      logError("a sign-in link was dropped: checking it failed", err instanceof Error ? err.name : undefined);
    }
    return;
  }
  if (!stillCurrent()) return;
  if (!res.ok) {
    logInfo(`a sign-in link was dropped: the service refused its tokens (status ${res.status})`);
    return;
  }
  let user: unknown;
  try {
    user = JSON.parse(res.text);
  } catch {
    user = undefined;
  }
  if (!isRecord(user)) {
    logError("a sign-in link was dropped: users/me answered without a user record");
    return;
  }
  const shown = userInfo();
  if (hadSession && shown && sameAccount(shown, user)) {
    storeSession(access, refresh, loadUser); // the same account: tokens replaced quietly
  } else {
    setPendingSwitch({ user, access, refresh, link, epoch });
  }
}

/** "Войти": switches to the account the link belongs to. */
export function acceptSwitch(): void {
  const p = pendingSwitch();
  setPendingSwitch(undefined);
  if (!p || p.link !== linkCount || p.epoch !== currentSessionEpoch()) return;
  switchTo(p.user, p.access, p.refresh);
}

/** "Отмена" or Escape: everything stays as it was. */
export function cancelSwitch(): void {
  setPendingSwitch(undefined);
}

/**
 * Interprets a link delivered by the host. Plain substring tests on the
 * whole link, in order: "auth" (sign-in with `access` and `refresh`),
 * "profile" (`username`), "anime" (`id`).
 */
export function handleDeepLink(payload: unknown): void {
  const link = Array.isArray(payload) ? String(payload[0] ?? "") : typeof payload === "string" ? payload : "";
  let params: URLSearchParams;
  try {
    params = new URL(link).searchParams;
  } catch {
    // The link itself is not logged: it may carry tokens.
    logError("ignored a link that is not a valid URL");
    return;
  }
  if (link.includes("auth")) {
    const access = params.get("access") ?? "";
    const refresh = params.get("refresh") ?? "";
    if (access !== "" && refresh !== "") {
      signInWithLink(access, refresh).catch((err) =>
        logError("handling a sign-in link failed", err instanceof Error ? err.name : undefined),
      );
    }
    return;
  }
  if (link.includes("profile")) {
    setPageProps({ username: params.get("username") ?? "" });
    setPage("profile");
    return;
  }
  if (link.includes("anime")) {
    const id = Number(params.get("id") ?? 0);
    setPageProps({ id: Number.isFinite(id) ? id : 0 });
    setPage("anime");
  }
}

/** Forgets a waiting question, and every link still being checked (tests). */
export function resetDeepLinksForTests(): void {
  setPendingSwitch(undefined);
  linkCount++;
  signInStartedAt = undefined;
}
