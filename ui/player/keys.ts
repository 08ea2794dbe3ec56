// The player's keyboard: an action happens when the key is released, so
// holding a key does not repeat it.
export type KeyAction = "fullscreen" | "escape" | "playPause" | "back" | "forward" | "louder" | "quieter" | "mute" | "skip";

const ACTIONS: Record<string, KeyAction> = {
  f: "fullscreen",
  // the same key on a Russian layout
  а: "fullscreen",
  escape: "escape",
  " ": "playPause",
  arrowleft: "back",
  arrowright: "forward",
  arrowup: "louder",
  arrowdown: "quieter",
  m: "mute",
  s: "skip",
  // the same key on a Russian layout
  ы: "skip",
};

/** The action of a key (compared in lower case), or undefined for any other key. */
export function keyAction(key: string): KeyAction | undefined {
  const k = key.toLowerCase();
  return Object.prototype.hasOwnProperty.call(ACTIONS, k) ? ACTIONS[k] : undefined;
}

export interface KeyTarget {
  position: () => number;
  duration: () => number;
  fullscreen: () => boolean;
  storedVolume: () => number;
  toggleFullscreen: () => void;
  togglePlayPause: () => void;
  seekTo: (t: number) => void;
  setVolume: (v: number) => void;
  /** Mutes, or brings back the volume from before muting. */
  toggleMute: () => void;
  /** Whether the settings panel is open; Escape closes it first. */
  panelOpen: () => boolean;
  closePanel: () => void;
  /** Accepts the skip prompt's skip, when it shows. */
  acceptSkip: () => void;
}

export const SEEK_STEP_S = 10;
export const VOLUME_STEP = 5;

export function runKeyAction(action: KeyAction, t: KeyTarget): void {
  switch (action) {
    case "fullscreen":
      t.toggleFullscreen();
      break;
    case "escape":
      if (t.panelOpen()) t.closePanel();
      else if (t.fullscreen()) t.toggleFullscreen();
      break;
    case "playPause":
      t.togglePlayPause();
      break;
    case "back":
      t.seekTo(Math.max(0, t.position() - SEEK_STEP_S));
      break;
    case "forward": {
      const d = t.duration();
      const target = t.position() + SEEK_STEP_S;
      t.seekTo(Number.isNaN(d) ? target : Math.min(d, target));
      break;
    }
    case "louder":
      t.setVolume(t.storedVolume() + VOLUME_STEP);
      break;
    case "quieter":
      t.setVolume(t.storedVolume() - VOLUME_STEP);
      break;
    case "mute":
      t.toggleMute();
      break;
    case "skip":
      t.acceptSkip();
      break;
  }
}
