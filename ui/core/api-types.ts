// Records of the Velmora service as the UI reads them. Fields the UI does
// not read are carried along unchanged.

export type TitleId = number;

export interface TitleNames {
  russian?: string;
  [key: string]: unknown;
}

export interface Genre {
  name: string;
  [key: string]: unknown;
}

/** A title: one anime series or film. */
export interface Title {
  id: TitleId;
  titles: TitleNames;
  poster: string;
  horizontal_poster?: string;
  uhd?: boolean;
  score?: number;
  rating?: string;
  description?: string;
  genres?: Genre[];
  season?: string;
  banned?: boolean;
  [key: string]: unknown;
}

export interface Translation {
  title: string;
  /** "subtitles" marks a subtitle track, anything else a voice-over. */
  note?: string;
  [key: string]: unknown;
}

export interface EpisodeTranslation {
  translation: Translation;
  [key: string]: unknown;
}

export interface Episode {
  ID: unknown;
  number: number;
  season?: number | string;
  picture?: string;
  anime_id: TitleId;
  translations: EpisodeTranslation[];
  [key: string]: unknown;
}

/** A playable source: the service's own upload or an external one. */
export interface Source {
  quality: number | string;
  src: string;
  uploader?: string;
  translation?: string;
  srcName?: string;
  tags?: string[];
  [key: string]: unknown;
}

export interface UploadEntry {
  translation: string;
  episode: number;
  anime_id: TitleId;
  quality: number;
  [key: string]: unknown;
}

export interface SaveRecord {
  episode: { anime_id: TitleId; number: number; [key: string]: unknown };
  time: number;
  [key: string]: unknown;
}

export interface SkipMoment {
  id: unknown;
  from: number;
  to: number;
  momentType?: string;
  translation?: string;
  moderated?: boolean;
  [key: string]: unknown;
}

export interface User {
  id: string;
  username: string;
  level: number;
  [key: string]: unknown;
}

export interface Friendship {
  target: User;
  [key: string]: unknown;
}

export interface FriendRequest {
  id: unknown;
  sender: User;
  [key: string]: unknown;
}

export interface Presence {
  username: string;
  updated_at: number | string;
  anime_title?: string;
  /** The title's id, when the service sends it. */
  anime_id?: number | string;
  episode?: number;
  translation?: string;
  time?: number;
  [key: string]: unknown;
}

export interface ConnectionInfo {
  ip: string;
  country: string;
  city: string;
  [key: string]: unknown;
}

export interface TokenPair {
  accessToken?: string;
  refreshToken?: string;
  [key: string]: unknown;
}

export interface FriendsPage {
  count: number;
  content: Friendship[];
  [key: string]: unknown;
}

export interface UserSearchResult {
  content: User[];
  [key: string]: unknown;
}

export type FriendStatus = "none" | "friend" | "sended" | "received";

export interface WatchSaveBody {
  anime_id: number;
  number: number;
  translation: string;
  time: number;
  duration: number | null;
}
