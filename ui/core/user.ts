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
        if (!(err instanceof ApiError) || err.status === undefined) setServiceUnreachable(true);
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
