// The signed-in user and the connection info.
import { ApiError } from "./api";
import type { ConnectionInfo, User } from "./api-types";
import { getConnectionInfoRaw, getMe } from "./endpoints";
import { logError } from "./log";
import { clearTokens, currentSessionEpoch } from "./session";
import { loadJsonFile, saveJsonFile } from "./storage";
import { setInternetInfo, setUserInfo, userInfo } from "./state";
import { setServiceUnreachable } from "./offline";

export const USER_CACHE_FILE = "userinfo.json";

const isRecord = (v: unknown): v is User => v !== null && typeof v === "object" && !Array.isArray(v);

/**
 * While `users/me` gets no answer at all, it is asked again: soon at first,
 * then every half minute. The first answer ends the offline notice and, like
 * any answer, sends the progress saves kept meanwhile.
 */
export const serviceRecheck = { delaysMs: [5000, 10_000, 20_000, 30_000] };
let recheckTimer: ReturnType<typeof setTimeout> | undefined;
let recheckMisses = 0;

function planRecheck(epoch: number): void {
  if (recheckTimer !== undefined) return;
  const delays = serviceRecheck.delaysMs;
  const delay = delays[Math.min(recheckMisses++, delays.length - 1)];
  recheckTimer = setTimeout(() => {
    recheckTimer = undefined;
    // A session ended or replaced meanwhile has its own check.
    if (epoch === currentSessionEpoch()) void loadUser();
  }, delay);
}

function endRecheck(): void {
  if (recheckTimer !== undefined) clearTimeout(recheckTimer);
  recheckTimer = undefined;
  recheckMisses = 0;
}

/**
 * Loads the signed-in user: the cached record first (when no user is
 * present), then `users/me` and the connection info side by side, neither
 * awaited. A 403 from `users/me` ends the session.
 *
 * Answers that arrive after the session was ended or replaced (logout,
 * another sign-in) are dropped: they must not bring a signed-out user back
 * or sign out the new session.
 */
export async function loadUser(): Promise<void> {
  const epoch = currentSessionEpoch();
  const stillCurrent = () => epoch === currentSessionEpoch();
  if (!userInfo()) {
    let cached: User | undefined;
    try {
      const value = await loadJsonFile<unknown>(USER_CACHE_FILE);
      cached = isRecord(value) ? value : undefined;
    } catch {
      cached = undefined; // already logged
    }
    if (!stillCurrent()) return;
    // The service's record may have come in meanwhile; it wins over the cache.
    if (!userInfo()) setUserInfo(cached);
  }

  void getMe().then(
    (user) => {
      if (!stillCurrent()) return;
      if (!isRecord(user)) {
        logError("users/me answered without a user record");
        return;
      }
      endRecheck();
      setServiceUnreachable(false);
      setUserInfo(user);
      void saveJsonFile(USER_CACHE_FILE, user);
    },
    (err) => {
      if (!stillCurrent()) return;
      if (err instanceof ApiError && err.status === 403) {
        clearTokens();
        setUserInfo(undefined);
      } else {
        // No answer at all (not an error status): the service cannot be reached.
        if (!(err instanceof ApiError) || err.status === undefined) {
          setServiceUnreachable(true);
          planRecheck(epoch);
        }
        logError("loading the signed-in user failed", err);
      }
    },
  );

  void loadConnectionInfo();
}

/** A plain GET of `i` (no bearer header, no renewal) into `internetInfo`. */
export async function loadConnectionInfo(): Promise<void> {
  try {
    const res = await getConnectionInfoRaw();
    if (!res.ok) return;
    setInternetInfo(JSON.parse(res.text) as ConnectionInfo);
  } catch (err) {
    logError("loading the connection info failed", err);
  }
}
