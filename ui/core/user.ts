// The signed-in user and the connection info.
import { ApiError } from "./api";
import type { ConnectionInfo, User } from "./api-types";
import { getConnectionInfoRaw, getMe } from "./endpoints";
import { logError } from "./log";
import { clearTokens } from "./session";
import { loadJsonFile, saveJsonFile } from "./storage";
import { setInternetInfo, setUserInfo, userInfo } from "./state";

export const USER_CACHE_FILE = "userinfo.json";

/**
 * Loads the signed-in user: the cached record first (when no user is
 * present), then `users/me` and the connection info side by side, neither
 * awaited. A 403 from `users/me` ends the session.
 */
export async function loadUser(): Promise<void> {
  if (!userInfo()) {
    let cached: User | undefined;
    try {
      const value = await loadJsonFile<User>(USER_CACHE_FILE);
      cached = value && typeof value === "object" ? value : undefined;
    } catch {
      cached = undefined; // already logged
    }
    setUserInfo(cached);
  }

  void getMe().then(
    (user) => {
      setUserInfo(user);
      void saveJsonFile(USER_CACHE_FILE, user);
    },
    (err) => {
      if (err instanceof ApiError && err.status === 403) {
        clearTokens();
        setUserInfo(undefined);
      } else {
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
