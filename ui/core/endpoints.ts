// One typed function per endpoint of the service. Pages call these and
// never build a path by hand. Functions that place a value into the path
// are async, so a value that `path` refuses comes back as a rejection.
import type {
  ConnectionInfo,
  Episode,
  FriendRequest,
  FriendsPage,
  FriendStatus,
  Presence,
  SaveRecord,
  SkipMoment,
  Source,
  Title,
  TitleId,
  TokenPair,
  UploadEntry,
  User,
  UserSearchResult,
  WatchSaveBody,
} from "./api-types";
import { encodedList, path, plainRequest, query, request, type PlainResponse } from "./api";
import { config } from "./host";

// ---- Session and account -------------------------------------------------

/** Plain POST users/auth/refresh (no hook). */
export function postAuthRefresh(refreshToken: string): Promise<PlainResponse> {
  return plainRequest("POST", "users/auth/refresh", { refreshToken });
}

/** Plain POST users/auth/access (no hook). */
export function postAuthAccess(refreshToken: string): Promise<PlainResponse> {
  return plainRequest("POST", "users/auth/access", { refreshToken });
}

/** Plain GET i (no hook). */
export function getConnectionInfoRaw(): Promise<PlainResponse> {
  return plainRequest("GET", "i");
}

export function login(username: string, password: string): Promise<TokenPair> {
  return request<TokenPair>("POST", "app2/auth/login", { json: { username, password } });
}

export function sendEmailCode(email: string): Promise<unknown> {
  return request("POST", "app2/auth/email/send", {
    json: { redirect: `${config().siteUrl}/auth/email`, email },
  });
}

export function emailLogin(code: string): Promise<TokenPair> {
  return request<TokenPair>("POST", "app2/auth/email/login", { json: { code } });
}

export function getMe(): Promise<User> {
  return request<User>("GET", "users/me");
}

/**
 * Plain GET users/me with the given access token instead of the session's
 * (no hook, no renewal): whose account a sign-in link's tokens belong to.
 */
export function getMeWithToken(accessToken: string): Promise<PlainResponse> {
  return plainRequest("GET", "users/me", undefined, { Authorization: `Bearer ${accessToken}` });
}

export function updatePassword(password: string): Promise<unknown> {
  return request("POST", "app2/users/update/password", { json: { password } });
}

export type { ConnectionInfo };

// ---- Catalogue -----------------------------------------------------------

/** The four filter sets of the home lists, in block order. */
export const HOME_FILTERS: ReadonlyArray<Array<[string, string]>> = [
  [["in_rotate", "true"]],
  [["uhd", "true"]],
  [
    ["score_start", "7"],
    ["status", "ongoing"],
    ["kind", "tv"],
  ],
  [["score_start", "9"]],
];

export function getAnimeFilter(filter: Array<[string, string]>): Promise<Title[]> {
  return request<Title[]>("GET", "anime/filter" + query([["size", 15], ["page", 0], ...filter]));
}

/** Titles by id, in the service's order. */
export function getAnimeByIds(ids: TitleId[]): Promise<Title[]> {
  return request<Title[]>("GET", `anime/ids?ids=${encodedList(ids.map((id) => Number(id)))}`);
}

export function searchAnime(keyword: string): Promise<Title[]> {
  return request<Title[]>("GET", "anime/search" + query([["keyword", keyword], ["limit", 10], ["page", 0]]));
}

export async function getEpisodes(animeId: TitleId): Promise<Episode[]> {
  return request<Episode[]>("GET", path`episodes/anime/${animeId}`);
}

// ---- Watching ------------------------------------------------------------

export async function getSaves(animeId: TitleId): Promise<SaveRecord[]> {
  return request<SaveRecord[]>("GET", path`episodes/saves/anime/${animeId}` + query([["size", 1]]));
}

/** Title ids, most recent first. */
export function getRecentlyWatched(): Promise<TitleId[]> {
  return request<TitleId[]>("GET", "episodes/saves/recently");
}

const whole = (n: unknown): number | null => (typeof n === "number" && Number.isFinite(n) ? Math.round(n) : null);

/** The body of a progress save: missing ids as 0, times rounded, a non-number duration as null. */
export function makeSaveBody(p: {
  animeId?: number | null;
  episode?: number | null;
  translation: string;
  time: number;
  duration: unknown;
}): WatchSaveBody {
  return {
    anime_id: p.animeId ?? 0,
    number: p.episode ?? 0,
    translation: p.translation,
    time: whole(p.time) ?? 0,
    duration: whole(p.duration),
  };
}

export function saveProgress(body: WatchSaveBody): Promise<unknown> {
  return request("POST", "episodes/saves/save", { json: body });
}

export async function getSkips(animeId: TitleId, episodeNumber: number): Promise<SkipMoment[]> {
  return request<SkipMoment[]>("GET", path`skips/find/${animeId}/${episodeNumber}`);
}

export async function getUploads(animeId: TitleId): Promise<UploadEntry[]> {
  return request<UploadEntry[]>("GET", path`kodik/velmora/list/${animeId}`);
}

/** The service's own sources; `alt` is sent even when empty. */
export async function getOwnSources(animeId: TitleId, episodeNumber: number, translation: string, alt: string): Promise<Source[]> {
  return request<Source[]>(
    "GET",
    path`kodik/additional/${animeId}/${episodeNumber}` + query([["translation", translation], ["alt", alt]]),
  );
}

export async function getExternalSources(
  animeId: TitleId,
  episodeNumber: number,
  translation: string,
  source: string,
  ip: string,
  rnd: number,
): Promise<Source[]> {
  return request<Source[]>(
    "GET",
    path`videos/sources/${animeId}/${episodeNumber}` +
      query([["translation", translation], ["source", source], ["ip", ip], ["rnd", rnd]]),
  );
}

/** The embed URL of the external player for a title. */
export async function getKodikLink(animeId: TitleId): Promise<string> {
  return request<string>("GET", path`videos/kodiklink/${animeId}`);
}

/** Reports a failure to the service; its own failures are ignored. */
export async function reportError(classification: string, error: string | string[]): Promise<void> {
  try {
    await request("POST", "reports/catch/", {
      json: { classification, error: Array.isArray(error) ? error.join("; ") : error },
    });
  } catch {
    // ignored by design
  }
}

// ---- Social --------------------------------------------------------------

export function getFriends(page: number): Promise<FriendsPage> {
  return request<FriendsPage>("GET", "users/friends/my" + query([["size", 5], ["page", page]]));
}

export function getFriendRequests(page: number): Promise<FriendRequest[]> {
  return request<FriendRequest[]>("GET", "users/friends/requests/received" + query([["size", 5], ["page", page]]));
}

/** Sends a friend request, or accepts the one that user sent. */
export async function sendFriendRequest(username: string): Promise<unknown> {
  return request("PUT", path`users/friends/requests/${username}`);
}

export async function removeFriend(username: string): Promise<unknown> {
  return request("DELETE", path`users/friends/${username}`);
}

export async function getFriendStatus(username: string): Promise<FriendStatus> {
  return request<FriendStatus>("GET", path`users/friends/status/${username}`);
}

export async function searchUsers(text: string): Promise<UserSearchResult> {
  return request<UserSearchResult>("GET", path`app2/users/search/${text}`);
}

export async function getUserInfo(username: string): Promise<User> {
  return request<User>("GET", path`users/info/${username}`);
}

export function getPresence(usernames: string[]): Promise<Presence[]> {
  return request<Presence[]>("GET", `events/presense?users=${encodedList(usernames)}`);
}

export type MediaKind = "avatar" | "banner";

export async function uploadMedia(kind: MediaKind, image: Blob, filename = "upload.png"): Promise<unknown> {
  const form = new FormData();
  form.append("upload", image, filename);
  return request("POST", path`media/a/upload/${kind}`, { form });
}
