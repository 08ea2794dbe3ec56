// What the player's settings panel shows; the empty text means closed.
import type { Accessor } from "solid-js";

export type PanelView = "" | "menu" | "speed" | "quality" | "other" | "test" | "episodes" | "translations" | "external";

/** What the player screen hands its settings panel. */
export interface SettingsPanelProps {
  view: Accessor<PanelView>;
  setView: (view: PanelView) => void;
  /** The playback speed of the screen, applied through the engine. */
  speed: Accessor<number>;
  setSpeed: (speed: number) => void;
  /** The controls fade value; the panel's opacity is this capped at 1. */
  fade: Accessor<number>;
}

/** The opening rule of the settings button and the two bottom-row buttons:
 * their view when closed, closed otherwise. */
export function toggledView(current: PanelView, target: PanelView): PanelView {
  return current === "" ? target : "";
}
