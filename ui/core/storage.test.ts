import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeHost, removeFakeHost, type FakeHost } from "../testing/fakeHost";
import {
  getSkipTime,
  getTitleTranslation,
  loadJsonFile,
  mirrorWritten,
  readStoredJson,
  restoreStoredValues,
  saveJsonFile,
  setStoredValue,
  setTitleTranslation,
} from "./storage";

let fake: FakeHost;

beforeEach(() => {
  localStorage.clear();
  fake = installFakeHost();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => removeFakeHost());

describe("JSON files", () => {
  it("writes with two-space indentation", async () => {
    await saveJsonFile("x.json", { a: 1, b: "two" });
    expect(fake.files.get("x.json")).toBe('{\n  "a": 1,\n  "b": "two"\n}');
  });

  it("saveJsonFile swallows host errors", async () => {
    fake.handlers.set("write_json", () => {
      throw new Error("disk full");
    });
    await expect(saveJsonFile("x.json", [1])).resolves.toBeUndefined();
    expect(console.error).toHaveBeenCalled();
  });

  it("loadJsonFile round-trips and rejects on a missing file or bad JSON", async () => {
    fake.files.set("ok.json", '[1, {"a": null}]');
    fake.files.set("bad.json", "{not json");
    await expect(loadJsonFile("ok.json")).resolves.toEqual([1, { a: null }]);
    await expect(loadJsonFile("missing.json")).rejects.toThrow("Файл не найден");
    await expect(loadJsonFile("bad.json")).rejects.toThrow();
  });
});

describe("mirrored local store", () => {
  it("each write rewrites the mirror with every key of the store", async () => {
    localStorage.setItem("accessauth_token", "p1:protected");
    setStoredValue("volume", "40");
    setStoredValue("fav_trans", "AniDUB");
    expect(localStorage.getItem("fav_trans")).toBe("AniDUB"); // written before returning
    await mirrorWritten();
    const text = fake.files.get("local-storage.json")!;
    expect(JSON.parse(text)).toEqual({ accessauth_token: "p1:protected", volume: "40", fav_trans: "AniDUB" });
    expect(text.split("\n")[1]).toMatch(/^ {2}"/);
  });

  it("a failed mirror write keeps the new value in the store", async () => {
    fake.handlers.set("write_json", () => Promise.reject(new Error("no")));
    setStoredValue("volume", "10");
    await mirrorWritten();
    expect(localStorage.getItem("volume")).toBe("10");
  });

  it("restore copies the file's members in order and keeps other keys", async () => {
    localStorage.setItem("volume", "1");
    localStorage.setItem("only_here", "x");
    fake.files.set("local-storage.json", JSON.stringify({ volume: "55", fav_trans: "AniLibria" }));
    await restoreStoredValues();
    expect(localStorage.getItem("volume")).toBe("55");
    expect(localStorage.getItem("fav_trans")).toBe("AniLibria");
    expect(localStorage.getItem("only_here")).toBe("x");
    expect(fake.callsOf("write_json")).toHaveLength(0); // restore writes no mirror
  });

  it.each([
    ["not JSON", "{volume: 1"],
    ["not an object", '["volume", "55"]'],
    ["null", "null"],
  ])("an invalid mirror (%s) restores nothing", async (_name, text) => {
    localStorage.setItem("volume", "1");
    fake.files.set("local-storage.json", text);
    await restoreStoredValues();
    expect(localStorage.length).toBe(1);
    expect(localStorage.getItem("volume")).toBe("1");
  });

  it("a missing mirror restores nothing", async () => {
    await restoreStoredValues();
    expect(localStorage.length).toBe(0);
  });

  it("an error while copying ends the copy and keeps what was copied", async () => {
    fake.files.set("local-storage.json", '{"a": "1", "b": 2, "c": "3"}');
    await restoreStoredValues();
    expect(localStorage.getItem("a")).toBe("1");
    expect(localStorage.getItem("b")).toBeNull();
    expect(localStorage.getItem("c")).toBeNull();
  });

  it("readStoredJson gives undefined for absent and invalid values", () => {
    localStorage.setItem("search_recent", '[{"anime_id": 1}]');
    localStorage.setItem("broken", "[");
    expect(readStoredJson("search_recent")).toEqual([{ anime_id: 1 }]);
    expect(readStoredJson("broken")).toBeUndefined();
    expect(readStoredJson("absent")).toBeUndefined();
  });
});

describe("preference helpers", () => {
  it.each([
    [null, 80],
    ["0", 80],
    ["5", 80],
    ["9", 80],
    ["301", 80],
    ["1000", 80],
    ["", 80],
    ["abc", 80],
    ["10", 10],
    ["300", 300],
    ["45", 45],
    ["12.5", 12.5],
  ])("skipTime %j gives %d", (value, expected) => {
    if (value !== null) localStorage.setItem("skipTime", value);
    expect(getSkipTime()).toBe(expected);
  });

  it.each([
    ["own choice wins", "Кубик в кубе", "AniDUB", "Кубик в кубе"],
    ["empty own choice falls back", "", "AniDUB", "AniDUB"],
    ["absent own choice falls back", null, "AniDUB", "AniDUB"],
    ["both absent", null, null, ""],
  ])("getTitleTranslation: %s", (_name, own, fav, expected) => {
    if (own !== null) localStorage.setItem("translation_42", own);
    if (fav !== null) localStorage.setItem("fav_trans", fav);
    expect(getTitleTranslation(42)).toBe(expected);
  });

  it("setTitleTranslation stores under the title's key and mirrors it", async () => {
    setTitleTranslation(7, "AniLibria");
    await flush();
    expect(localStorage.getItem("translation_7")).toBe("AniLibria");
    expect(getTitleTranslation(7)).toBe("AniLibria");
    await mirrorWritten();
    expect(JSON.parse(fake.files.get("local-storage.json")!)).toEqual({ translation_7: "AniLibria" });
  });
});
