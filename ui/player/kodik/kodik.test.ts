import { createComponent } from "solid-js";
import { render } from "solid-js/web";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { Title } from "../../core/api-types";
import { resetRequestHook, setRequestHook } from "../../core/api";
import * as state from "../../core/state";
import { installFakeHost, removeFakeHost, until, type FakeHost } from "../../testing/fakeHost";
import { gate, startTestService, type TestService } from "../../testing/testService";
import { resetKeepAwakeForTests } from "../keepAwake";
import { watchAnswers } from "../../testing/answers";
import { EXTERNAL_SAVE_INTERVAL_MS, KodikPage } from "./index";
import { applyMessage, initialProgress } from "./messages";

const EMBED = "http://embed.test/kodik/7";

let service: TestService;
let host: FakeHost;
let container: HTMLDivElement;
let dispose: (() => void) | undefined;

const one = (testid: string) => document.querySelector<HTMLElement>(`[data-testid="${testid}"]`);
const frame = () => one("kodik-frame") as HTMLIFrameElement | null;
const saves = () => service.seenAt("episodes/saves/save").map((r) => JSON.parse(r.body));
const title = (id: number) => ({ id, titles: { russian: `Тайтл ${id}` }, poster: "" }) as Title;

function mount(): void {
  dispose = render(() => createComponent(KodikPage, {}), container);
}

/** A message as the frame's player posts it (or as another sender would). */
function post(data: unknown, from: { source?: Window | null; origin?: string } = {}): void {
  const source = from.source === undefined ? frame()!.contentWindow : from.source;
  window.dispatchEvent(new MessageEvent("message", { data, source, origin: from.origin ?? new URL(EMBED).origin }));
}

/**
 * One period of the save timer. A save, if any, is then on its way: a test
 * that expects none shows it with a later save that does arrive (requests
 * leave in order), not with a pause.
 */
async function tick(): Promise<void> {
  vi.advanceTimersByTime(EXTERNAL_SAVE_INTERVAL_MS);
}

beforeAll(async () => {
  service = await startTestService();
});
afterAll(() => service.close());

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
  service.seen.length = 0;
  service.routes.clear();
  service.routes.set("GET videos/kodiklink/7", () => ({ json: EMBED }));
  service.routes.set("POST episodes/saves/save", () => ({ status: 200 }));
  host = installFakeHost({ config: { apiBase: service.apiBase } });
  setRequestHook(async () => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  state.resetState();
  state.setCurrentAnime(title(7));
  container = document.createElement("div");
  document.body.appendChild(container);
});

afterEach(() => {
  dispose?.();
  resetKeepAwakeForTests();
  dispose = undefined;
  container.remove();
  resetRequestHook();
  removeFakeHost();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("external player page", () => {
  it("shows the title's embed link in a frame and saves what the frame reports every 14.1 s", async () => {
    mount();
    await until(() => !!frame(), "the frame");
    expect(frame()!.getAttribute("src")).toBe(EMBED);
    // The frame runs and plays, but may not move the top window.
    const sandbox = frame()!.getAttribute("sandbox")!.split(" ").sort();
    expect(sandbox).toEqual(["allow-forms", "allow-presentation", "allow-same-origin", "allow-scripts"]);
    expect(frame()!.hasAttribute("allowfullscreen")).toBe(true);
    post({ key: "kodik_player_duration_update", value: 1420.6 });
    await tick(); // nothing before a position above 0: the first save below is the only one
    post({ key: "kodik_player_time_update", value: "95.4" });
    await tick();
    await until(() => saves().length === 1, "the first save");
    // No episode reported yet: episode 1 and "Русский".
    expect(saves()).toEqual([{ anime_id: 7, number: 1, translation: "Русский", time: 95, duration: 1421 }]);
    post({ key: "kodik_player_current_episode", value: { episode: 4, translation: { title: "AniDUB" } } });
    post({ key: "kodik_player_time_update", value: 12 });
    await tick();
    await until(() => saves().length === 2, "the second save");
    expect(saves()[1]).toEqual({ anime_id: 7, number: 4, translation: "AniDUB", time: 12, duration: 1421 });
  });

  it("takes messages only from its own frame and the link's origin", async () => {
    mount();
    await until(() => !!frame(), "the frame");
    const other = document.createElement("iframe");
    document.body.appendChild(other);
    post({ key: "kodik_player_time_update", value: 50 }, { source: other.contentWindow });
    post({ key: "kodik_player_time_update", value: 50 }, { source: window });
    post({ key: "kodik_player_time_update", value: 50 }, { source: null });
    post({ key: "kodik_player_time_update", value: 50 }, { origin: "http://evil.test" });
    post({ key: "other", value: 50 });
    post("kodik_player_time_update");
    await tick();
    other.remove();
    // A message the page takes: its save is the first and only one.
    post({ key: "kodik_player_time_update", value: 7 });
    await tick();
    await until(() => saves().length === 1, "the save of the frame's own message");
    expect(saves().map((save) => save.time)).toEqual([7]);
  });

  it.each([
    ["a failed request", { status: 500 }],
    ["a link that is not http(s)", { json: "javascript:alert(1)" }],
    ["an answer that is not a text", { json: { url: EMBED } }],
  ])("%s leaves the page without a frame", async (_, reply) => {
    service.routes.set("GET videos/kodiklink/7", () => reply);
    const answers = watchAnswers(service.apiBase);
    mount();
    await answers.handledAt("videos/kodiklink/7");
    expect(frame()).toBeNull();
    expect(one("kodik-fullscreen")).not.toBeNull();
  });

  it("the fullscreen spot enters fullscreen and leaves it again", async () => {
    mount();
    const spot = one("kodik-fullscreen")!;
    spot.click();
    await until(() => state.fullscreen(), "fullscreen");
    expect(one("kodik-page")!.classList.contains("kodik-fullscreen")).toBe(true);
    spot.click();
    await until(() => !state.fullscreen(), "leaving fullscreen");
    expect(one("kodik-page")!.classList.contains("kodik-fullscreen")).toBe(false);
    expect(host.callsOf("window_set_fullscreen").map((c) => c.args)).toEqual([{ fullscreen: true }, { fullscreen: false }]);
    expect(host.callsOf("window_unmaximize")).toHaveLength(1);
  });

  it("a new title asks its own link, drops the old title's late answer and starts afresh", async () => {
    const held = gate();
    service.routes.set("GET videos/kodiklink/7", () => ({ json: EMBED, wait: held.promise }));
    service.routes.set("GET videos/kodiklink/9", () => ({ json: "http://embed.test/kodik/9" }));
    const answers = watchAnswers(service.apiBase);
    mount();
    await until(() => service.seenAt("videos/kodiklink/7").length === 1, "title 7's link");
    state.setCurrentAnime(title(9));
    await until(() => !!frame(), "title 9's frame");
    held.open();
    await answers.handledAt("videos/kodiklink/7");
    expect(frame()!.getAttribute("src")).toBe("http://embed.test/kodik/9");
  });

  it("closing saves what was not stored yet, then stops the saves, the listening and the screen lock", async () => {
    mount();
    await until(() => !!frame(), "the frame");
    const own = frame()!.contentWindow;
    post({ key: "kodik_player_time_update", value: 30 });
    expect(host.callsOf("screen_keep_awake").map((c) => c.args?.on)).toEqual([true]);
    dispose!();
    dispose = undefined;
    post({ key: "kodik_player_time_update", value: 40 }, { source: own });
    // No timer is left to send a save.
    expect(vi.getTimerCount()).toBe(0);
    await until(() => saves().length > 0, "the final save");
    await tick();
    expect(saves().map((b) => b.time)).toEqual([30]);
    expect(host.callsOf("screen_keep_awake").map((c) => c.args?.on)).toEqual([true, false]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("external player messages", () => {
  it.each([
    ["time as text", { key: "kodik_player_time_update", value: "95.4" }, { time: 95.4 }],
    ["time not a number", { key: "kodik_player_time_update", value: "abc" }, {}],
    ["duration", { key: "kodik_player_duration_update", value: 1420 }, { duration: 1420 }],
    [
      "episode and translation",
      { key: "kodik_player_current_episode", value: { episode: "3", translation: { title: "AniDUB" } } },
      { episode: 3, translation: "AniDUB" },
    ],
    ["episode record missing", { key: "kodik_player_current_episode", value: null }, {}],
    ["other key", { key: "kodik_player_pause", value: 1 }, {}],
    ["not a record", null, {}],
  ])("%s", (_, data, change) => {
    expect(applyMessage(initialProgress(), data)).toEqual({ ...initialProgress(), ...change });
  });
});
