import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { resetRequestHook, setRequestHook } from "../core/api";
import { connectEventChannel, resetEventChannelForTests } from "../core/channel";
import { installFakeHost, removeFakeHost, until, type FakeHost } from "../testing/fakeHost";
import { startTestService, type TestService } from "../testing/testService";
import { saveTick } from "./progress";

let service: TestService;
let host: FakeHost;

beforeAll(async () => {
  service = await startTestService();
});
afterAll(() => service.close());
beforeEach(() => {
  service.seen.length = 0;
  service.fallback = () => ({ json: {} });
  host = installFakeHost({ config: { apiBase: service.apiBase } });
  setRequestHook(async () => {});
});
afterEach(() => {
  resetEventChannelForTests();
  resetRequestHook();
  removeFakeHost();
});

const title = { id: 7, titles: { russian: "Тетрадь" }, poster: "" };
const episode = { ID: 1, number: 3, anime_id: 7, translations: [] };

describe("progress save", () => {
  it("saves and sends the watch message on the open channel", async () => {
    await connectEventChannel();
    saveTick({ title, episode, translation: { title: "AniDUB" }, position: 65.6, duration: 1420.4 });
    await until(() => service.seenAt("episodes/saves/save").length === 1, "the save");
    expect(JSON.parse(service.seenAt("episodes/saves/save")[0].body)).toEqual({
      anime_id: 7,
      number: 3,
      translation: "AniDUB",
      time: 66,
      duration: 1420,
    });
    expect(host.callsOf("ws_send")[0].args?.text).toBe(
      '{"key":"send_watch_data","value":{"anime_id":7,"episode":3,"translation":"AniDUB","time":66,"agent":"Desktop App","anime_title":"Тетрадь"}}',
    );
  });

  it("sends duration null while unknown and 0 for a missing title and episode", async () => {
    saveTick({ title: undefined, episode: undefined, translation: undefined, position: 5, duration: Number.NaN });
    await until(() => service.seenAt("episodes/saves/save").length === 1, "the save");
    expect(JSON.parse(service.seenAt("episodes/saves/save")[0].body)).toEqual({
      anime_id: 0,
      number: 0,
      translation: "",
      time: 5,
      duration: null,
    });
    expect(host.callsOf("ws_send")).toHaveLength(0); // no channel yet
  });

  it("sends nothing at position 0", async () => {
    await connectEventChannel();
    saveTick({ title, episode, translation: { title: "AniDUB" }, position: 0, duration: 60 });
    // The next tick's save is the first and only one: one at 0 would have left before it.
    saveTick({ title, episode, translation: { title: "AniDUB" }, position: 4, duration: 60 });
    await until(() => service.seenAt("episodes/saves/save").length === 1, "the second tick's save");
    expect(service.seen.map((r) => JSON.parse(r.body).time)).toEqual([4]);
    expect(host.callsOf("ws_send").map((c) => JSON.parse(String(c.args?.text)).value.time)).toEqual([4]);
  });
});
