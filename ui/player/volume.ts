// Muting that can be undone: the mute button and M bring back the volume
// from before muting.
import { DEFAULT_VOLUME } from "../core/preferences";

export interface MuteToggle {
  toggle(): void;
}

export function createMuteToggle(volume: () => number, setVolume: (v: number) => void): MuteToggle {
  let before: number | undefined;
  return {
    toggle() {
      const now = volume();
      if (now > 0) {
        before = now;
        setVolume(0);
      } else {
        setVolume(before && before > 0 ? before : DEFAULT_VOLUME);
      }
    },
  };
}
