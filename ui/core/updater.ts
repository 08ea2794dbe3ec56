// The host's updater as the UI uses it: check once, then download and install
// with progress events.
import { invoke, listen } from "./host";

export const UPDATER_PROGRESS_EVENT = "updater://progress";

export interface Update {
  rid: number;
  available: boolean;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data: Record<string, never> };

/** The offered update, or null when there is none. */
export async function checkUpdate(): Promise<Update | null> {
  const answer = await invoke<Update | null>("updater_check");
  return answer && typeof answer === "object" && answer.available === true ? answer : null;
}

/**
 * Downloads, verifies and installs `update`, passing its progress events on.
 * The host starts the new version and ends this one once it is installed.
 */
export async function downloadAndInstall(update: Update, onEvent: (e: DownloadEvent) => void): Promise<void> {
  const stop = listen<{ rid?: unknown; event?: unknown; data?: unknown }>(UPDATER_PROGRESS_EVENT, (p) => {
    if (!p || p.rid !== update.rid) return;
    if (p.event === "Started" || p.event === "Progress" || p.event === "Finished") {
      onEvent({ event: p.event, data: (p.data ?? {}) as never });
    }
  });
  try {
    await invoke("updater_download_and_install", { rid: update.rid });
  } finally {
    stop();
  }
}
