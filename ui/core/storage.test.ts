import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeHost, removeFakeHost, type FakeHost } from "../testing/fakeHost";
import {
  loadJsonFile,
  mirrorWritten,
  readStoredJson,
  restoreStoredValues,
  saveJsonFile,
  setStoredValue,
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
