// The event channel: one WebSocket to the service per session, opened
// through the host (`ws_connect` / `ws_send` / `ws_close` and the ws://
// events). Any end of a connection that the app did not ask for brings a
// reconnect: 3 s after the first, then with a growing delay (6 s, 12 s, …
// at most a minute), back to 3 s once a connection has held. The app closes
// the channel itself only when the session ends or is replaced.
import { config, invoke, listen } from "./host";
import { logError, logInfo } from "./log";
import { readToken } from "./session";

export const RECONNECT_DELAY_MS = 3000;
export const MAX_RECONNECT_DELAY_MS = 60_000;
/** A connection that stayed open this long counts as one that held. */
export const HELD_CONNECTION_MS = 60_000;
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
/** Connections whose reports are listened to, with the time each was opened. */
const watched = new Map<number, number>();
let unlisten: Array<() => void> = [];
let connecting = false;
let reconnectTimer: ReturnType<typeof setTimeout> | undefined;
/** Reconnects scheduled since the last connection that held. */
let attempts = 0;
/** Changes when the app closes the channel; work begun before is dropped. */
let generation = 0;

/** The current handle (absent until the first connection succeeded). */
export function eventChannel(): ChannelHandle | undefined {
  return handle;
}

/** The delay before the next reconnect, growing with each one since a connection held. */
export function reconnectDelay(attempt: number): number {
  return Math.min(RECONNECT_DELAY_MS * 2 ** attempt, MAX_RECONNECT_DELAY_MS);
}

/** A watched connection ended without the app asking: reconnect, after a fresh start of the back-off if it held. */
function connectionEnded(id: number): void {
  const openedAt = watched.get(id);
  watched.delete(id);
  if (openedAt !== undefined && Date.now() - openedAt >= HELD_CONNECTION_MS) attempts = 0;
  scheduleReconnect();
}

function onFailure(report: WsError): void {
  if (!watched.has(report.id)) return;
  const text = String(report.text ?? "");
  logInfo(`event channel ${report.id} failed`, text);
  // A failure that names an error closes the connection from this side;
  // any other one is followed by the connection's close report.
  if (text.includes("error")) {
    if (handle?.id === report.id) handle.close();
    else new ChannelHandle(report.id).close();
    connectionEnded(report.id);
  }
}

function onClosed(c: WsClosed): void {
  if (!watched.has(c.id)) return;
  logInfo(`event channel ${c.id} closed`, `${c.code} ${c.reason ?? ""}`.trim());
  connectionEnded(c.id);
}

function ensureListeners(): void {
  if (unlisten.length > 0) return;
  unlisten = [
    listen<WsMessage>("ws://message", (m) => {
      if (watched.has(m.id)) logInfo(`event channel ${m.id} message`, String(m.text));
    }),
    listen<WsError>("ws://error", onFailure),
    listen<WsClosed>("ws://closed", onClosed),
  ];
}

/**
 * Opens the channel with the access token as stored (no renewal here). Without
 * the retry flag nothing happens while a handle exists or a connect is under way.
 */
export async function connectEventChannel(retry = false): Promise<void> {
  const access = readToken("access");
  if ((handle || connecting) && !retry) return;
  const started = generation;
  connecting = true;
  try {
    ensureListeners();
    const id = await invoke<number>("ws_connect", {
      url: config().eventsUrl,
      headers: { Authorization: `Bearer ${access ?? "null"}` },
    });
    if (typeof id !== "number") throw new Error("ws_connect answered without a connection id");
    if (started !== generation) {
      // The channel was closed while this connection was being opened.
      new ChannelHandle(id).close();
      return;
    }
    handle = new ChannelHandle(id);
    watched.set(id, Date.now());
  } catch (err) {
    if (started !== generation) return;
    logError("connecting the event channel failed", err);
    scheduleReconnect();
  } finally {
    if (started === generation) connecting = false;
  }
}

/** Tries again after the current back-off delay (3 s at first), with the retry flag. One reconnect waits at a time. */
export function scheduleReconnect(): void {
  if (reconnectTimer !== undefined) return;
  const delay = reconnectDelay(attempts);
  attempts++;
  reconnectTimer = setTimeout(() => {
    reconnectTimer = undefined;
    void connectEventChannel(true);
  }, delay);
}

/**
 * Closes the channel on the app's own account (the session ended or was
 * replaced): the close frame is sent, a waiting reconnect is cancelled and
 * a connect under way is closed as soon as it opens. The back-off starts
 * afresh for the next channel.
 */
export function closeEventChannel(): void {
  generation++;
  connecting = false;
  if (reconnectTimer !== undefined) clearTimeout(reconnectTimer);
  reconnectTimer = undefined;
  attempts = 0;
  for (const id of watched.keys()) new ChannelHandle(id).close();
  watched.clear();
  handle = undefined;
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

/** Forgets the handle, the timer and the listeners (tests). */
export function resetEventChannelForTests(): void {
  for (const u of unlisten) u();
  unlisten = [];
  watched.clear();
  handle = undefined;
  connecting = false;
  if (reconnectTimer !== undefined) clearTimeout(reconnectTimer);
  reconnectTimer = undefined;
  attempts = 0;
  generation++;
}
