// The event channel: one WebSocket to the service, opened through the host
// (`ws_connect` / `ws_send` / `ws_close` and the ws:// events), reopened
// 3 s after a transport failure, for the rest of the run.
import { config, invoke, listen } from "./host";
import { logError, logInfo } from "./log";
import { readToken } from "./session";

export const RECONNECT_DELAY_MS = 3000;
export const CLOSE_CODE = 1000;
export const CLOSE_REASON = "Disconnected by client";

interface WsMessage {
  id: number;
  text: string;
}
interface WsError {
  id: number;
  text: string;
}
interface WsClosed {
  id: number;
  code: number;
  reason: string;
}

/** A connection of the event channel; the player only sends on it. */
export class ChannelHandle {
  constructor(readonly id: number) {}

  /** Sends a text frame; a send on a connection that is gone fails silently. */
  send(text: string): void {
    invoke("ws_send", { id: this.id, text }).catch(() => {});
  }

  /** Sends the close frame; failures are ignored. */
  close(): void {
    invoke("ws_close", { id: this.id, code: CLOSE_CODE, reason: CLOSE_REASON }).catch(() => {});
  }
}

let handle: ChannelHandle | undefined;
/** Connection ids whose reports are listened to. */
const watched = new Set<number>();
let unlisten: Array<() => void> = [];

/** The current handle (absent until the first connection succeeded). */
export function eventChannel(): ChannelHandle | undefined {
  return handle;
}

function onFailure(report: WsError): void {
  if (!watched.has(report.id)) return;
  const text = String(report.text ?? "");
  if (text.includes("error")) {
    watched.delete(report.id);
    handle?.close();
    scheduleReconnect();
  }
  logInfo(`event channel ${report.id} failed`, text);
}

function ensureListeners(): void {
  if (unlisten.length > 0) return;
  unlisten = [
    listen<WsMessage>("ws://message", (m) => {
      if (watched.has(m.id)) logInfo(`event channel ${m.id} message`, String(m.text));
    }),
    listen<WsError>("ws://error", onFailure),
    listen<WsClosed>("ws://closed", (c) => {
      if (!watched.has(c.id)) return;
      watched.delete(c.id);
      logInfo(`event channel ${c.id} closed`, `${c.code} ${c.reason ?? ""}`.trim());
    }),
  ];
}

/**
 * Opens the channel with the access token as stored (no renewal here). Without
 * the retry flag nothing happens while a handle exists.
 */
export async function connectEventChannel(retry = false): Promise<void> {
  const access = readToken("access");
  if (handle && !retry) return;
  try {
    ensureListeners();
    const id = await invoke<number>("ws_connect", {
      url: config().eventsUrl,
      headers: { Authorization: `Bearer ${access ?? "null"}` },
    });
    if (typeof id !== "number") throw new Error("ws_connect answered without a connection id");
    handle = new ChannelHandle(id);
    watched.add(id);
  } catch (err) {
    logError("connecting the event channel failed", err);
    scheduleReconnect();
  }
}

/** Tries again 3000 ms from now, with the retry flag. */
export function scheduleReconnect(): void {
  setTimeout(() => {
    void connectEventChannel(true);
  }, RECONNECT_DELAY_MS);
}

/** The watch message sent by the player, members in their fixed order. */
export function watchMessage(p: {
  animeId?: number | null;
  episode?: number | null;
  translation?: string | null;
  time: number;
  animeTitle?: string | null;
}): string {
  const value: Record<string, unknown> = {
    anime_id: p.animeId ?? 0,
    episode: p.episode ?? 0,
  };
  if (p.translation !== undefined && p.translation !== null) value.translation = p.translation;
  value.time = Math.round(p.time);
  value.agent = "Desktop App";
  value.anime_title = p.animeTitle || "???";
  return JSON.stringify({ key: "send_watch_data", value });
}

/** Forgets the handle and the listeners (tests). */
export function resetEventChannelForTests(): void {
  for (const u of unlisten) u();
  unlisten = [];
  watched.clear();
  handle = undefined;
}
