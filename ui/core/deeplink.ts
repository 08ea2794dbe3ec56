// Links that open the application while it runs ("velm://...").
import { logError } from "./log";
import { storeSession } from "./session";
import { setPage, setPageProps } from "./state";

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
    if (access !== "" && refresh !== "") storeSession(access, refresh);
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
