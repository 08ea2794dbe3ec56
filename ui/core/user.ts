import type { User } from "./api-types";
import { logError } from "./log";
import { loadJsonFile } from "./storage";
import { setUserInfo, userInfo } from "./state";

export const USER_CACHE_FILE = "userinfo.json";

/** Loads the signed-in user: the cached record first. */
export async function loadUser(): Promise<void> {
  if (!userInfo()) {
    let cached: User | undefined;
    try {
      cached = (await loadJsonFile<User>(USER_CACHE_FILE)) ?? undefined;
    } catch {
      cached = undefined;
    }
    setUserInfo(cached);
  }
}

export async function loadConnectionInfo(): Promise<void> {
  try {
    // filled in with the service client
  } catch (err) {
    logError("loading the connection info failed", err);
  }
}
