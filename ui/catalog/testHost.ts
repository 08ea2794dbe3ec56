// A stand-in for the native host in unit tests: an in-memory file store that
// answers like the real one (text on read, "Файл не найден" for a missing
// file), each answer delayed by a macrotask so that overlapping operations
// really interleave, plus a log of every command.
import type { VelmoraHost } from "../core/host";

export interface FakeHost extends VelmoraHost {
  files: Map<string, string>;
  calls: { command: string; args?: Record<string, unknown> }[];
  /** Optional answer for commands other than the file store. */
  handlers: Record<string, (args?: Record<string, unknown>) => unknown>;
}

const tick = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export function installFakeHost(config: Partial<VelmoraHost["config"]> = {}): FakeHost {
  const files = new Map<string, string>();
  const calls: FakeHost["calls"] = [];
  const handlers: FakeHost["handlers"] = {};
  const fake: FakeHost = {
    files,
    calls,
    handlers,
    async invoke(command: string, args?: object) {
      const a = args as Record<string, unknown> | undefined;
      calls.push({ command, args: a });
      await tick();
      if (command === "read_json") {
        const text = files.get(String(a?.filename));
        if (text === undefined) throw new Error("Файл не найден");
        return text;
      }
      if (command === "write_json") {
        files.set(String(a?.filename), String(a?.data));
        return null;
      }
      const handler = handlers[command];
      if (!handler) throw new Error(`unknown command ${command}`);
      return handler(a);
    },
    listen: () => () => undefined,
    config: {
      appName: "velmora",
      appId: "app.velmora.desktop",
      version: "0.5.8",
      apiBase: "https://api.example.test/api/",
      eventsUrl: "wss://api.example.test/api/events/ws/connect",
      mediaBase: "https://media.example.test",
      proxyBase: "https://proxy.example.test/",
      siteUrl: "https://velmora.example.test",
      shortSiteUrl: "https://v.example.test",
      secondarySource: "second.example.test",
      discordAppId: "1234567890123456789",
      fontServiceUrl: "",
      ...config,
    },
    os: { arch: "x86_64", exeExtension: "", family: "unix", type: "linux", platform: "linux", version: "", eol: "\n" },
  };
  window.velmoraHost = fake;
  return fake;
}

export function removeFakeHost(): void {
  delete window.velmoraHost;
}

export function readJson(host: FakeHost, filename: string): unknown {
  const text = host.files.get(filename);
  return text === undefined ? undefined : JSON.parse(text);
}
