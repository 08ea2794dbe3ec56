// A stand-in for the native host's bridge, for tests: an in-memory file
// store with the host's answers, recorded calls and emitted events.
import type { HostConfig, HostOs, VelmoraHost } from "../core/host";

export interface FakeHostCall {
  command: string;
  args: Record<string, unknown> | undefined;
}

export type CommandHandler = (args: Record<string, unknown> | undefined) => unknown | Promise<unknown>;

export interface FakeHost extends VelmoraHost {
  files: Map<string, string>;
  calls: FakeHostCall[];
  /** Overrides (or adds) a command. */
  handlers: Map<string, CommandHandler>;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  callsOf(command: string): FakeHostCall[];
}

export const FAKE_CONFIG: HostConfig = {
  appName: "velmora",
  appId: "app.velmora.desktop",
  version: "0.5.8",
  apiBase: "http://service.test/api/",
  eventsUrl: "ws://service.test/api/events/ws/connect",
  mediaBase: "http://service.test",
  proxyBase: "http://service.test/proxy/",
  siteUrl: "http://service.test",
  shortSiteUrl: "http://short.test",
  secondarySource: "secondary.test",
  discordAppId: "0",
};

export const FAKE_OS: HostOs = {
  arch: "x86_64",
  exeExtension: "",
  family: "unix",
  type: "linux",
  platform: "linux",
  version: "12",
  eol: "\n",
};

export interface FakeHostOptions {
  config?: Partial<HostConfig>;
  os?: Partial<HostOs>;
  /** Delays every answer by a macrotask, so overlapping file operations
   * interleave as they do with the native host. */
  slow?: boolean;
}

const tick = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** Installs a fake bridge as window.velmoraHost and returns it. */
export function installFakeHost(overrides: FakeHostOptions = {}): FakeHost {
  const files = new Map<string, string>();
  const calls: FakeHostCall[] = [];
  const handlers = new Map<string, CommandHandler>();
  const listeners = new Map<string, Set<(payload: unknown) => void>>();

  let nextSocket = 1;
  const builtin: Record<string, CommandHandler> = {
    ws_connect: () => nextSocket++,
    ws_send: () => null,
    ws_close: () => null,
    screen_keep_awake: () => null,
    read_json: (args) => {
      const name = String(args?.filename);
      const text = files.get(name);
      if (text === undefined) throw new Error("Файл не найден");
      return text;
    },
    write_json: (args) => {
      files.set(String(args?.filename), String(args?.data));
      return null;
    },
    // Reversible stand-in for the host's protection: not plain text, round-trips.
    protect_text: (args) => `p1:${btoa(unescape(encodeURIComponent(String(args?.text))))}`,
    unprotect_text: (args) => {
      const t = String(args?.text);
      if (!t.startsWith("p1:")) throw new Error("cannot unprotect");
      return decodeURIComponent(escape(atob(t.slice(3))));
    },
  };

  const fake: FakeHost = {
    files,
    calls,
    handlers,
    config: { ...FAKE_CONFIG, ...overrides.config },
    os: { ...FAKE_OS, ...overrides.os },
    async invoke(command: string, args?: object) {
      const a = args as Record<string, unknown> | undefined;
      calls.push({ command, args: a });
      if (overrides.slow) await tick();
      const h = handlers.get(command) ?? builtin[command];
      if (h) return await h(a);
      return null;
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        set!.delete(handler);
      };
    },
    emit(event, payload) {
      for (const h of [...(listeners.get(event) ?? [])]) h(payload);
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    callsOf(command) {
      return calls.filter((c) => c.command === command);
    },
  };
  window.velmoraHost = fake;
  return fake;
}

export function removeFakeHost(): void {
  delete window.velmoraHost;
}

/** The parsed content of a file in the fake store, or undefined. */
export function readFakeJson(host: FakeHost, filename: string): unknown {
  const text = host.files.get(filename);
  return text === undefined ? undefined : JSON.parse(text);
}

/** Polls until the condition holds (about five seconds at most: a busy machine answers slowly), else fails naming what it waited for. */
export async function until(cond: () => boolean, what: string): Promise<void> {
  for (let i = 0; i < 1000; i++) {
    if (cond()) return;
    await new Promise((r) => setTimeout(r, 5));
  }
  throw new Error(`timed out waiting for ${what}`);
}

/** Lets pending promise callbacks run. */
export async function flush(times = 5): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve();
}
