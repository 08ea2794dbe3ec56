// What the external player's progress messages do to the page's record of
// the watch position.

export interface ExternalProgress {
  /** Seconds. */
  time: number;
  /** Seconds. */
  duration: number;
  /** The episode number; null when the player named none. */
  episode: number | null;
  translation: string;
}

export function initialProgress(): ExternalProgress {
  return { time: 0, duration: 0, episode: 1, translation: "Русский" };
}

const asNumber = (v: unknown): number | null => {
  const n = typeof v === "string" && v.trim() !== "" ? Number(v) : v;
  return typeof n === "number" && Number.isFinite(n) ? n : null;
};

const isRecord = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === "object" && !Array.isArray(v);

/** The progress after one message; messages of other keys or with unusable values change nothing. */
export function applyMessage(progress: ExternalProgress, data: unknown): ExternalProgress {
  if (!isRecord(data)) return progress;
  switch (data.key) {
    case "kodik_player_time_update": {
      const time = asNumber(data.value);
      return time === null ? progress : { ...progress, time };
    }
    case "kodik_player_duration_update": {
      const duration = asNumber(data.value);
      return duration === null ? progress : { ...progress, duration };
    }
    case "kodik_player_current_episode": {
      const value = data.value;
      if (!isRecord(value)) return progress;
      const translation = isRecord(value.translation) && typeof value.translation.title === "string" ? value.translation.title : "";
      return { ...progress, episode: asNumber(value.episode), translation };
    }
    default:
      return progress;
  }
}

/** The embed link when it is an http(s) address, else null: the frame never loads another scheme. */
export function embedLink(answer: unknown): URL | null {
  if (typeof answer !== "string") return null;
  try {
    const url = new URL(answer.trim());
    return url.protocol === "http:" || url.protocol === "https:" ? url : null;
  } catch {
    return null;
  }
}

/**
 * The outside player's frame may run scripts, keep its own origin (its
 * storage and messages need it), send forms and present; it may not take the
 * top window elsewhere (no "allow-top-navigation") or open windows. Fullscreen
 * comes from the frame's `allowfullscreen`.
 */
export const FRAME_SANDBOX = "allow-scripts allow-same-origin allow-forms allow-presentation";
