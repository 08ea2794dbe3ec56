// Links that open the application while it runs ("velm://...").
//
// A sign-in link never changes the signed-in account behind the user's
// back: any web page can open one. While a user is signed in, the link's
// tokens are first shown to the service (`users/me` with the link's access
// token, outside the request hook); tokens of the same account replace the
// session quietly, tokens of another account wait for the user's "Войти",
// and tokens the service refuses are dropped. Until the user agrees, the
// tokens live only in memory: never in a log, a console line or a file.
import { createSignal } from "solid-js";
import type { User } from "./api-types";
import { getMeWithToken } from "./endpoints";
import { logError, logInfo } from "./log";
import { currentSessionEpoch, onSessionChanged, storeSession } from "./session";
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

/** Counts sign-in links: a newer one supersedes the check or question of an older one. */
let linkCount = 0;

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

function signInWithLink(access: string, refresh: string): void {
  const link = ++linkCount;
  setPendingSwitch(undefined);
  // Signed out (the sign-in screen shows): the link signs in.
  if (!userInfo()) {
    storeSession(access, refresh, loadUser);
    return;
  }
  const epoch = currentSessionEpoch();
  const stillCurrent = () => link === linkCount && epoch === currentSessionEpoch();
  getMeWithToken(access).then(
    (res) => {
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
      if (!shown) {
        storeSession(access, refresh, loadUser);
      } else if (sameAccount(shown, user)) {
        storeSession(access, refresh, loadUser); // the same account: tokens replaced quietly
      } else {
        setPendingSwitch({ user, access, refresh, link, epoch });
      }
    },
    (err) => {
      if (!stillCurrent()) return;
      logError("a sign-in link was dropped: checking it failed", err instanceof Error ? err.name : undefined);
    },
  );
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
    if (access !== "" && refresh !== "") signInWithLink(access, refresh);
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

/** Forgets a waiting question and the link count (tests). */
export function resetDeepLinksForTests(): void {
  setPendingSwitch(undefined);
  linkCount = 0;
}
