// Session tokens. (Token store filled in with the sign-in work.)
import { setUserInfo } from "./state";

export type TokenName = "access" | "refresh" | "refreshTime";

const memory = new Map<TokenName, string>();

export function readToken(name: TokenName): string | undefined {
  return memory.get(name);
}

export function clearTokens(): void {
  memory.clear();
}

/** Sign-out: tokens deleted, user absent. No service call. */
export function signOut(): void {
  clearTokens();
  setUserInfo(undefined);
}
