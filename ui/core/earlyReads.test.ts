import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, removeFakeHost, type FakeHost } from "../testing/fakeHost";
import { EARLY_READ_LIFETIME, loadJsonFile, readJsonFilesEarly, saveJsonFile } from "./storage";

let fake: FakeHost;

beforeEach(() => {
  vi.useFakeTimers();
  fake = installFakeHost();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.advanceTimersByTime(EARLY_READ_LIFETIME); // nothing left over for the next case
  vi.useRealTimers();
  removeFakeHost();
});

const reads = (name: string) => fake.callsOf("read_json").filter((c) => c.args?.filename === name).length;

describe("reads begun at start-up", () => {
  it("the first load takes the early read; later loads read again", async () => {
    fake.files.set("a.json", "[1]");
    readJsonFilesEarly(["a.json", "a.json"]);
    expect(reads("a.json")).toBe(1);
    fake.files.set("a.json", "[2]"); // changed behind the app's back: only a fresh read sees it
    await expect(loadJsonFile("a.json")).resolves.toEqual([1]);
    await expect(loadJsonFile("a.json")).resolves.toEqual([2]);
    expect(reads("a.json")).toBe(2);
  });

  it("a write drops the early read, so the load sees what was written", async () => {
    fake.files.set("b.json", '"old"');
    readJsonFilesEarly(["b.json"]);
    await saveJsonFile("b.json", "new");
    await expect(loadJsonFile("b.json")).resolves.toBe("new");
  });

  it("a failed early read fails the load that takes it, with the host's error", async () => {
    readJsonFilesEarly(["missing.json"]);
    await expect(loadJsonFile("missing.json")).rejects.toThrow("Файл не найден");
  });

  it("an early read nobody took is dropped after a while", async () => {
    fake.files.set("c.json", "1");
    readJsonFilesEarly(["c.json"]);
    fake.files.set("c.json", "2");
    vi.advanceTimersByTime(EARLY_READ_LIFETIME);
    await expect(loadJsonFile("c.json")).resolves.toBe(2);
  });
});
