// Keeps the screen from blanking while a video plays: the host holds an
// idle inhibition while asked to, and drops it when told or when it exits.
import { invoke } from "../core/host";
import { logInfo } from "../core/log";

let held = false;

/** Asks the host to keep the screen awake (or not); repeated asks are not sent. */
export function setKeepAwake(on: boolean): void {
  if (on === held) return;
  held = on;
  invoke("screen_keep_awake", { on }).catch((err) => logInfo("keeping the screen awake failed", String(err?.message ?? err)));
}

/** Forgets what was asked (tests). */
export function resetKeepAwakeForTests(): void {
  held = false;
}
