// Addresses of media the web view loads as images (no bearer header).
import { createSignal } from "solid-js";
import { config } from "./host";

export function avatarUrl(username: string): string {
  return `${config().mediaBase}/media/user/${encodeURIComponent(username)}/60`;
}

export function bannerUrl(username: string): string {
  return `${config().mediaBase}/media/userbanner/${encodeURIComponent(username)}`;
}

/** A poster through the image proxy, so that its pixels may be read. */
export function proxiedPosterUrl(posterUrl: string): string {
  return config().proxyBase + posterUrl.replace(/^https:\/\//, "");
}

// Pictures fetched afresh after they changed on the media host (a new avatar
// or banner): the address maps to the copy just loaded, which every image
// showing that address draws instead of what the web view kept.
const [reloaded, setReloaded] = createSignal<ReadonlyMap<string, string>>(new Map());

/** What an image showing `url` loads: the latest fresh copy, else the address itself. */
export function shownMediaUrl(url: string): string {
  return reloaded().get(url) ?? url;
}

/** Loads `url` again past every cache; images showing it switch to the new copy. */
export async function reloadMedia(url: string): Promise<void> {
  const res = await fetch(url, { cache: "reload" });
  if (!res.ok) throw new Error(`reloading ${url}: status ${res.status}`);
  const copy = URL.createObjectURL(await res.blob());
  const next = new Map(reloaded());
  const old = next.get(url);
  next.set(url, copy);
  setReloaded(next);
  if (old) URL.revokeObjectURL(old);
}
