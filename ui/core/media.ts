// Addresses of media the web view loads as images (no bearer header).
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
