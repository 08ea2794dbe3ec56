import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, installFakeHost, removeFakeHost, type FakeHost } from "../testing/fakeHost";
import {
  altConnection,
  discordActivityShown,
  newEpisodeNotices,
  favouriteTranslation,
  getSkipTime,
  getTitleTranslation,
  playbackSpeed,
  PREFERENCES,
  downloadNextEpisode,
  lastQuality,
  recentSearches,
  setTitleTranslation,
  skipHistory,
  skipsCategory,
  skipTime,
  titleTranslation,
  tokenCopy,
  volume,
  type Preference,
} from "./preferences";
import { mirrorWritten } from "./storage";

let fake: FakeHost;

beforeEach(() => {
  localStorage.clear();
  fake = installFakeHost();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => removeFakeHost());

// Each key's reader on an absent text (null), odd texts and valid ones.
const readers: [string, Preference<unknown>, [string | null, unknown][]][] = [
  ["volume", volume, [[null, 75], ["", 0], ["abc", 75], ["130", 100], ["-4", 0], ["42.5", 42.5], ["0", 0]]],
  ["playback_speed", playbackSpeed, [[null, 1], ["", 1], ["abc", 1], ["3", 1], ["0", 1], ["1.5", 1.5], ["0.25", 0.25], ["2", 2]]],
  [
    "skipTime",
    skipTime,
    [[null, 80], ["", 80], ["abc", 80], ["0", 80], ["5", 80], ["9", 80], ["301", 80], ["1000", 80], ["10", 10], ["300", 300], ["45", 45], ["12.5", 12.5]],
  ],
  [
    "skips_category",
    skipsCategory,
    [[null, "verified"], ["", "verified"], ["x", "verified"], ["everything", "verified"], ["none", "none"], ["verified", "verified"], ["all", "all"]],
  ],
  [
    "skip_module_last_actions",
    skipHistory,
    [[null, []], ["", []], [",skip,,no_skip", ["skip", "no_skip"]], ["skip,no_skip,skip", ["skip", "no_skip", "skip"]]],
  ],
  ["player_alt_conn", altConnection, [[null, false], ["", false], ["1", false], ["true", true], ["on", true]]],
  ["fav_trans", favouriteTranslation, [[null, ""], ["", ""], ["AniDUB", "AniDUB"]]],
  ["discord_rich_presence_disabled", discordActivityShown, [[null, true], ["", true], ["1", true], ["true", false]]],
  ["episode_notifications_disabled", newEpisodeNotices, [[null, true], ["", true], ["1", true], ["true", false]]],
  [
    "search_recent",
    recentSearches,
    [
      [null, []],
      ["", []],
      ["[", []],
      ['{"anime_id": 1}', []],
      ['[{"anime_id": "x"}, 3, {"anime_id": 4, "title": "Т", "pic": "p"}]', [{ anime_id: 4, title: "Т", pic: "p" }]],
    ],
  ],
  ["offline_next_episode", downloadNextEpisode, [[null, false], ["", false], ["t", false], ["true", true]]],
  ["last_quality", lastQuality, [[null, undefined], ["", undefined], ["720", 720], ["x", undefined], ["-1", undefined], ["7.5", undefined]]],
  ["accessauth_token", tokenCopy("access"), [[null, null], ["v1:abc", "v1:abc"]]],
  ["refreshauth_token", tokenCopy("refresh"), [[null, null], ["v1:abc", "v1:abc"]]],
  ["refreshTimeauth_token", tokenCopy("refreshTime"), [[null, null], ["v1:abc", "v1:abc"]]],
];

describe("the preference table", () => {
  it("has one entry per key, each tested below", () => {
    const keys = PREFERENCES.map((p) => p.key);
    expect(new Set(keys).size).toBe(keys.length);
    expect(readers.map(([key]) => key).sort()).toEqual([...keys].sort());
  });

  describe.each(readers)("%s", (key, preference, cases) => {
    it("is stored under its own name", () => expect(preference.key).toBe(key));
    it.each(cases)("%j reads as %j", (stored, expected) => {
      if (stored !== null) localStorage.setItem(key, stored);
      expect(preference.read()).toEqual(expected);
      expect(preference.parse(stored)).toEqual(expected);
    });
  });

  it.each([
    ["volume clamps", volume, 130, "100"],
    ["skipTime is written unchecked", skipTime, 5, "5"],
    ["a flag on", altConnection, true, "true"],
    ["a flag off", altConnection, false, ""],
    ["the Discord activity hidden", discordActivityShown, false, "true"],
    ["the Discord activity shown", discordActivityShown, true, ""],
    ["the next episode's download on", downloadNextEpisode, true, "true"],
    ["the last quality", lastQuality, 1080, "1080"],
    ["the history", skipHistory, ["skip", "no_skip"], "skip,no_skip"],
    ["the recent searches", recentSearches, [{ anime_id: 2, title: "a", pic: "b" }], '[{"anime_id":2,"title":"a","pic":"b"}]'],
  ] as [string, Preference<unknown>, unknown, string][])("writes %s", async (_name, preference, value, text) => {
    expect(preference.write(value)).toBe(true);
    expect(localStorage.getItem(preference.key)).toBe(text);
    await mirrorWritten();
    expect(JSON.parse(fake.files.get("local-storage.json")!)[preference.key]).toBe(text);
  });

  it("a write the store refuses reports it and leaves the old value in force", () => {
    localStorage.setItem("skips_category", "none");
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    expect(skipsCategory.write("all")).toBe(false);
    expect(skipsCategory.read()).toBe("none");
  });

  it("getSkipTime gives the manual skip in force", () => {
    localStorage.setItem("skipTime", "5");
    expect(getSkipTime()).toBe(80);
    localStorage.setItem("skipTime", "45");
    expect(getSkipTime()).toBe(45);
  });
});

describe("the translation chosen for a title", () => {
  it.each([
    ["own choice wins", "Кубик в кубе", "AniDUB", "Кубик в кубе"],
    ["empty own choice falls back", "", "AniDUB", "AniDUB"],
    ["absent own choice falls back", null, "AniDUB", "AniDUB"],
    ["both absent", null, null, ""],
  ])("%s", (_name, own, fav, expected) => {
    if (own !== null) localStorage.setItem("translation_42", own);
    if (fav !== null) localStorage.setItem("fav_trans", fav);
    expect(getTitleTranslation(42)).toBe(expected);
  });

  it("is stored under the title's key and mirrored", async () => {
    expect(titleTranslation(7).key).toBe("translation_7");
    setTitleTranslation(7, "AniLibria");
    await flush();
    expect(localStorage.getItem("translation_7")).toBe("AniLibria");
    expect(getTitleTranslation(7)).toBe("AniLibria");
    await mirrorWritten();
    expect(JSON.parse(fake.files.get("local-storage.json")!)).toEqual({ translation_7: "AniLibria" });
  });
});

it("no other module of the application spells a key", () => {
  const root = join(__dirname, "..");
  const sources: string[] = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name)) sources.push(path);
    }
  };
  walk(root);
  const keys = [...PREFERENCES.map((p) => p.key), "translation_", "auth_token"];
  const spelled = sources
    .filter((path) => !path.endsWith(join("core", "preferences.ts")))
    .flatMap((path) => {
      const text = readFileSync(path, "utf8");
      return keys.filter((key) => text.includes(`"${key}"`) || text.includes(`\`${key}`) || text.includes(`'${key}'`)).map((key) => `${relative(root, path)}: ${key}`);
    });
  expect(spelled).toEqual([]);
});
