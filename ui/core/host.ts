// Typed access to the page-host bridge that the native host injects at
// document start as `window.velmoraHost`.
import { logError } from "./log";

export interface HostConfig {
  appName: string;
  appId: string;
  version: string;
  apiBase: string;
  eventsUrl: string;
  mediaBase: string;
  proxyBase: string;
  siteUrl: string;
  shortSiteUrl: string;
  secondarySource: string;
  discordAppId: string;
}

export interface HostOs {
  arch: string;
  exeExtension: string;
  family: string;
  type: string;
  platform: string;
  version: string;
  eol: string;
}

export interface VelmoraHost {
  invoke(command: string, args?: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  config: HostConfig;
  os: HostOs;
}

declare global {
  interface Window {
    velmoraHost?: VelmoraHost;
  }
}

export class HostMissingError extends Error {
  constructor() {
    super(
      "window.velmoraHost is not available: the UI must run inside the Velmora host (or a test must install a fake host)",
    );
    this.name = "HostMissingError";
  }
}

/** The bridge, or a clear error when the page runs outside the host. */
export function host(): VelmoraHost {
  const h = typeof window !== "undefined" ? window.velmoraHost : undefined;
  if (!h) throw new HostMissingError();
  return h;
}

export function hasHost(): boolean {
  return typeof window !== "undefined" && !!window.velmoraHost;
}

/** Calls a host command; rejects with the host's error text. */
export async function invoke<T = unknown>(command: string, args?: object): Promise<T> {
  return (await host().invoke(command, args)) as T;
}

/** Registers a listener for a host event; returns the unlisten function. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  return host().listen(event, handler as (payload: unknown) => void);
}

export function config(): HostConfig {
  return host().config;
}

export function os(): HostOs {
  return host().os;
}

// Window operations of the title bar and the player.
export const windowOps = {
  minimize: () => invoke("window_minimize"),
  toggleMaximize: () => invoke("window_toggle_maximize"),
  unmaximize: () => invoke("window_unmaximize"),
  close: () => invoke("window_close"),
  startDrag: () => invoke("window_start_drag"),
  setFullscreen: (fullscreen: boolean) => invoke("window_set_fullscreen", { fullscreen }),
  /** The compact player window (small, 16:9, above other windows where the desktop allows it). */
  setCompact: (compact: boolean) => invoke("window_set_compact", { compact }),
  isMaximized: () => invoke<boolean>("window_is_maximized"),
  isFullscreen: () => invoke<boolean>("window_is_fullscreen"),
};

export function openInBrowser(url: string): Promise<unknown> {
  return invoke("open_in_browser", { url });
}

/** A desktop notification about a title; a later one with the same id replaces it. */
export interface DesktopNotice {
  id: string;
  title: string;
  body: string;
  /** The title whose page a press on the notification opens; 0 opens the library. */
  animeId: number;
}

export function showNotification(notice: DesktopNotice): Promise<unknown> {
  return invoke("notify_show", { id: notice.id, title: notice.title, body: notice.body, anime_id: notice.animeId });
}

/** A press on one of the app's notifications: payload `{anime_id}`. */
export const NOTIFICATION_OPEN_EVENT = "notification://open-title";

/** The app's own player in the desktop's media controls (published by the host). */
export interface DesktopMediaControls {
  update(state: object): void;
  clear(): void;
  /** Requests of the desktop: payload `{action, offset?, position?}`; returns the unlisten function. */
  listen(handler: (request: unknown) => void): () => void;
}

/** A press on one of the desktop's media controls: payload `{action, offset?, position?}`. */
export const MEDIA_CONTROLS_REQUEST_EVENT = "media-controls://request";

/** The host's media controls, when the page runs inside the host. A refused state is logged, never thrown. */
export function desktopMediaControls(): DesktopMediaControls | undefined {
  if (!hasHost()) return undefined;
  const report = (e: unknown) => logError("media controls", e);
  return {
    update: (state) => void invoke("media_controls_update", state).catch(report),
    clear: () => void invoke("media_controls_clear").catch(report),
    listen: (handler) => listen(MEDIA_CONTROLS_REQUEST_EVENT, handler),
  };
}
