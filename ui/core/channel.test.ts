import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  closeEventChannel,
  connectEventChannel,
  eventChannel,
  reconnectDelay,
  resetEventChannelForTests,
  scheduleReconnect,
  watchMessage,
} from "./channel";
import { flush, installFakeHost, removeFakeHost, type FakeHost } from "../testing/fakeHost";
import { localKey, initTokenStore, resetTokenStoreForTests, writeToken, tokenWritesSettled } from "./session";

let fake: FakeHost;

beforeEach(async () => {
  vi.useFakeTimers();
  localStorage.clear();
  resetTokenStoreForTests();
  resetEventChannelForTests();
  fake = installFakeHost({ config: { eventsUrl: "ws://127.0.0.1:1/api/events/ws/connect" } });
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});

afterEach(async () => {
  await tokenWritesSettled();
  document.cookie = "access=; max-age=-1";
  resetEventChannelForTests();
  removeFakeHost();
  vi.useRealTimers();
});

const connects = () => fake.callsOf("ws_connect").map((c) => c.args);

describe("connectEventChannel", () => {
  it("connects with the stored access token, or 'Bearer null'", async () => {
    await connectEventChannel();
    expect(connects()).toEqual([
      { url: "ws://127.0.0.1:1/api/events/ws/connect", headers: { Authorization: "Bearer null" } },
    ]);
    localStorage.setItem(localKey("access"), `p1:${btoa(`A7:${Math.floor(Date.now() / 1000) + 100}`)}`);
    await initTokenStore();
    await connectEventChannel(true);
    expect(connects()[1]).toMatchObject({ headers: { Authorization: "Bearer A7" } });
    expect(eventChannel()!.id).toBe(2);
  });

  it("does nothing without the retry flag while a handle exists", async () => {
    await connectEventChannel();
    await connectEventChannel(false);
    expect(connects()).toHaveLength(1);
  });

  it("a failed connect retries after 3 s, then with a growing delay, reading the token again each time", async () => {
    let fail = 2;
    fake.handlers.set("ws_connect", () => {
      if (fail-- > 0) throw new Error("HTTP error 401");
      return 9;
    });
    await connectEventChannel();
    expect(connects()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2999);
    expect(connects()).toHaveLength(1);
    writeToken("access", "renewed", 43200); // a decorated request renewed it meanwhile
    await vi.advanceTimersByTimeAsync(1);
    expect(connects()).toHaveLength(2);
    expect(connects()[1]).toMatchObject({ headers: { Authorization: "Bearer renewed" } });
    await vi.advanceTimersByTimeAsync(5999);
    expect(connects()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(connects()).toHaveLength(3);
    expect(eventChannel()!.id).toBe(9);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(connects()).toHaveLength(3);
  });

  it("the delay doubles from 3 s up to a minute", () => {
    expect([0, 1, 2, 3, 4, 5, 9].map(reconnectDelay)).toEqual([3000, 6000, 12000, 24000, 48000, 60000, 60000]);
  });

  it("a transport failure with 'error' closes and reconnects after 3 s", async () => {
    await connectEventChannel();
    fake.emit("ws://error", { id: 1, text: "Error receiving data: Connection reset by peer" });
    fake.emit("ws://error", { id: 1, text: "some error" });
    await flush();
    expect(fake.callsOf("ws_close").map((c) => c.args)).toEqual([
      { id: 1, code: 1000, reason: "Disconnected by client" },
    ]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(connects()).toHaveLength(2);
    expect(eventChannel()!.id).toBe(2);
  });

  it.each([
    ["a failure text without the word", "ws://error", { id: 1, text: "connection lost" }],
    ["a received text frame with the word error", "ws://message", { id: 1, text: '{"error":"x"}' }],
    ["a report of another connection", "ws://error", { id: 77, text: "error" }],
    ["a close of another connection", "ws://closed", { id: 77, code: 1000, reason: "bye" }],
  ])("%s: no reconnect", async (_name, event, payload) => {
    await connectEventChannel();
    fake.emit(event, payload);
    await vi.advanceTimersByTimeAsync(10000);
    expect(connects()).toHaveLength(1);
    expect(fake.callsOf("ws_close")).toEqual([]);
  });

  it("a close by the service reconnects after 3 s, 6 s, 12 s …, and after a connection that held, 3 s again", async () => {
    await connectEventChannel();
    const closeCurrent = () => fake.emit("ws://closed", { id: eventChannel()!.id, code: 1000, reason: "restart" });
    const reconnectsAfter = async (ms: number) => {
      const before = connects().length;
      await vi.advanceTimersByTimeAsync(ms - 1);
      expect(connects()).toHaveLength(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(connects()).toHaveLength(before + 1);
    };
    closeCurrent();
    await reconnectsAfter(3000);
    closeCurrent(); // at once again: the service is still restarting
    await reconnectsAfter(6000);
    closeCurrent();
    await reconnectsAfter(12000);
    await vi.advanceTimersByTimeAsync(60_000); // this one holds
    closeCurrent();
    await reconnectsAfter(3000);
    expect(fake.callsOf("ws_close")).toEqual([]);
  });

  it("scheduleReconnect connects with the retry flag even while a handle exists", async () => {
    await connectEventChannel();
    scheduleReconnect();
    await vi.advanceTimersByTimeAsync(3000);
    expect(connects()).toHaveLength(2);
  });

  it("closing on the app's account sends the close frame and cancels a waiting reconnect", async () => {
    await connectEventChannel();
    fake.emit("ws://closed", { id: 1, code: 1000, reason: "restart" }); // a reconnect now waits
    closeEventChannel();
    expect(eventChannel()).toBeUndefined();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(connects()).toHaveLength(1);
    // The next session's channel opens at once and starts its back-off afresh.
    await connectEventChannel();
    fake.emit("ws://closed", { id: 2, code: 1001, reason: "" });
    await vi.advanceTimersByTimeAsync(3000);
    expect(connects()).toHaveLength(3);
  });

  it("a connection that opens after the channel was closed is closed at once and never used", async () => {
    let answer!: (id: number) => void;
    fake.handlers.set("ws_connect", () => new Promise<number>((resolve) => (answer = resolve)));
    const opening = connectEventChannel();
    await flush();
    closeEventChannel();
    answer(5);
    await opening;
    expect(eventChannel()).toBeUndefined();
    expect(fake.callsOf("ws_close").map((c) => c.args)).toEqual([{ id: 5, code: 1000, reason: "Disconnected by client" }]);
    fake.emit("ws://closed", { id: 5, code: 1000, reason: "Disconnected by client" });
    await vi.advanceTimersByTimeAsync(120_000);
    expect(connects()).toHaveLength(1);
  });

  it("the handle sends text frames; a failed send is silent", async () => {
    await connectEventChannel();
    fake.handlers.set("ws_send", () => Promise.reject(new Error("gone")));
    eventChannel()!.send("hello");
    await flush();
    expect(fake.callsOf("ws_send")[0].args).toEqual({ id: 1, text: "hello" });
    expect(console.error).not.toHaveBeenCalled();
  });
});

describe("watch message", () => {
  it("has its members in order and no extra spaces", () => {
    expect(watchMessage({ animeId: 5, episode: 3, translation: "AniDUB", time: 61.5, animeTitle: "Тест" })).toBe(
      '{"key":"send_watch_data","value":{"anime_id":5,"episode":3,"translation":"AniDUB","time":62,"agent":"Desktop App","anime_title":"Тест"}}',
    );
  });

  it("leaves out the translation when none is set and fills the defaults", () => {
    expect(JSON.parse(watchMessage({ time: 1.2 }))).toEqual({
      key: "send_watch_data",
      value: { anime_id: 0, episode: 0, time: 1, agent: "Desktop App", anime_title: "???" },
    });
  });
});
