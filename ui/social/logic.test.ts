import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Presence, User } from "../core/api-types";
import { installFakeHost, readFakeJson, removeFakeHost, type FakeHost } from "../testing/fakeHost";
import { pageButtons, shouldLoadPage } from "./friendsList";
import { friendAction, removeQuestion, statusLabel } from "./FriendStatusButton";
import { presenceActivity, presenceText } from "./presence";
import { prepareProfileImage, uploadProfileImage } from "./profileImage";
import { findCachedUser, mergeCachedUsers, storeCachedUser, USER_CACHE_FILE } from "./userCache";

const NOW = 1_700_000_000;
const watching = (username: string, updated_at: number | string, extra: Partial<Presence> = {}): Presence => ({
  username,
  updated_at,
  anime_title: "Тетрадь смерти",
  episode: 3,
  translation: "AniDUB",
  time: 125,
  ...extra,
});

describe("presenceText", () => {
  it.each([
    ["10 s old", [watching("a", NOW - 10)], "a", "смотрит Тетрадь смерти, 3 серия, AniDUB, 02:05"],
    ["31 s old", [watching("a", NOW - 31)], "a", "онлайн"],
    ["exactly 30 s old", [watching("a", NOW - 30)], "a", "смотрит Тетрадь смерти, 3 серия, AniDUB, 02:05"],
    ["no records", [], "a", ""],
    ["only someone else's", [watching("b", NOW)], "a", ""],
    ["at 3725 s", [watching("a", NOW - 1, { time: 3725 })], "a", "смотрит Тетрадь смерти, 3 серия, AniDUB, 01:02:05"],
    ["time missing", [watching("a", NOW - 1, { time: undefined })], "a", "смотрит Тетрадь смерти, 3 серия, AniDUB, 00:00"],
    ["numeric-text updated_at", [watching("a", String(NOW - 5))], "a", "смотрит Тетрадь смерти, 3 серия, AniDUB, 02:05"],
    // "100" is larger than "99" only as a number
    [
      "latest compared as numbers",
      [watching("a", String(NOW - 100), { episode: 1 }), watching("a", String(NOW - 2), { episode: 2 })],
      "a",
      "смотрит Тетрадь смерти, 2 серия, AniDUB, 02:05",
    ],
    ["no name takes every record", [watching("b", NOW - 40), watching("c", NOW - 3)], undefined, "смотрит Тетрадь смерти, 3 серия, AniDUB, 02:05"],
  ])("%s", (_, list, name, expected) => {
    expect(presenceText(list as Presence[], name, NOW)).toBe(expected);
  });

  it.each([
    ["a number", 3, 3],
    ["numeric text", "12", 12],
    ["not an id", "x", undefined],
    ["zero", 0, undefined],
    ["missing", undefined, undefined],
  ])("names the title being watched when anime_id is %s", (_, anime_id, animeId) => {
    const activity = presenceActivity([watching("a", NOW - 1, { anime_id })], "a", NOW);
    expect(activity).toEqual({ text: "смотрит Тетрадь смерти, 3 серия, AniDUB, 02:05", ...(animeId ? { animeId } : {}) });
    // an old record only says "онлайн", which names nothing
    expect(presenceActivity([watching("a", NOW - 31, { anime_id })], "a", NOW)).toEqual({ text: "онлайн" });
  });

  it("reads a malformed answer as nothing to say", () => {
    expect(presenceText(null, "a", NOW)).toBe("");
    expect(presenceText([null as unknown as Presence, watching("a", "soon")], "a", NOW)).toBe("онлайн");
  });
});

describe("friends list paging", () => {
  it("gives one button per five friends", () => {
    expect(pageButtons(12)).toEqual([1, 2, 3]);
    expect(pageButtons(10)).toEqual([1, 2]);
    expect(pageButtons(0)).toEqual([]);
    expect(pageButtons(NaN)).toEqual([]);
  });

  it.each([
    ["the page shown again", 1, 1, 5, false],
    ["the page last requested, after it failed, while entries stay", 2, 2, 5, false],
    ["another page", 0, 2, 5, true],
    ["the page last requested with an empty list", 1, 1, 0, true],
    ["the first load", 0, undefined, 0, true],
  ])("%s", (_, page, last, entries, expected) => {
    expect(shouldLoadPage(page, last, entries)).toBe(expected);
  });
});

describe("friend status button", () => {
  it.each([
    ["none", "Добавить в друзья", { call: "request", next: "sended", ask: false }],
    ["friend", "Удалить из друзей", { call: "remove", next: "none", ask: true }],
    ["sended", "Отменить заявку", { call: "remove", next: "none", ask: false }],
    ["received", "Предлагает подружиться", { call: "request", next: "friend", ask: false }],
    ["blocked", "", undefined],
    ["constructor", "", undefined],
  ])("%s", (status, label, action) => {
    expect(statusLabel(status)).toBe(label);
    expect(friendAction(status)).toEqual(action);
  });

  it("asks about removal by name", () => {
    expect(removeQuestion("aoi")).toBe("Удалить aoi из друзей?");
  });
});

describe("user cache", () => {
  let host: FakeHost;
  const user = (id: string, username: string, level = 1): User => ({ id, username, level });
  const cache = () => readFakeJson(host, USER_CACHE_FILE) as User[];

  beforeEach(() => {
    host = installFakeHost({ slow: true });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
  });
  afterEach(() => removeFakeHost());

  it("finds by id for a key with '-', else by user name", async () => {
    host.files.set(USER_CACHE_FILE, JSON.stringify([user("u-1", "aoi"), user("u-2", "mio-chan")]));
    expect(await findCachedUser("u-1")).toMatchObject({ username: "aoi" });
    expect(await findCachedUser("aoi")).toMatchObject({ id: "u-1" });
    // a user name holding "-" is read as an id, so it is never found
    expect(await findCachedUser("mio-chan")).toBeUndefined();
    expect(await findCachedUser("nobody")).toBeUndefined();
  });

  it("counts a missing or unreadable file as empty", async () => {
    expect(await findCachedUser("aoi")).toBeUndefined();
    host.files.set(USER_CACHE_FILE, "{broken");
    expect(await findCachedUser("aoi")).toBeUndefined();
    await mergeCachedUsers([user("u-1", "aoi")]);
    expect(cache()).toEqual([user("u-1", "aoi")]);
  });

  it("merges new users in front, never updating cached ones; a store replaces and appends", async () => {
    host.files.set(USER_CACHE_FILE, JSON.stringify([user("u-1", "aoi", 1), user("u-2", "ren", 2)]));
    await mergeCachedUsers([user("u-3", "mio"), user("u-1", "aoi", 9), user("u-4", "sora"), user("u-3", "mio", 5)]);
    expect(cache().map((u) => [u.id, u.level])).toEqual([
      ["u-3", 1],
      ["u-4", 1],
      ["u-1", 1],
      ["u-2", 2],
    ]);
    await storeCachedUser(user("u-1", "aoi", 9));
    await storeCachedUser(undefined);
    expect(cache().map((u) => [u.id, u.level])).toEqual([
      ["u-3", 1],
      ["u-4", 1],
      ["u-2", 2],
      ["u-1", 9],
    ]);
    expect(host.files.get(USER_CACHE_FILE)).toContain('\n  {\n    "id": "u-3"');
  });

  it("loses no user when merges and stores overlap", async () => {
    await Promise.all([
      mergeCachedUsers([user("u-1", "a"), user("u-2", "b")]),
      storeCachedUser(user("u-3", "c")),
      mergeCachedUsers([user("u-4", "d")]),
      storeCachedUser(user("u-1", "a", 7)),
    ]);
    expect(cache().map((u) => u.id).sort()).toEqual(["u-1", "u-2", "u-3", "u-4"]);
    expect(cache().find((u) => u.id === "u-1")!.level).toBe(7);
  });
});

describe("profile image preparation", () => {
  const png = new Blob(["png"], { type: "image/png" });
  const draw = vi.fn(async () => png);
  beforeEach(() => draw.mockClear());

  it.each([
    ["a JPEG avatar is redrawn as PNG", "avatar", "image/jpeg", true],
    ["a GIF avatar goes unchanged", "avatar", "image/gif", false],
    ["a banner goes unchanged", "banner", "image/jpeg", false],
    ["a GIF banner goes unchanged", "banner", "image/gif", false],
  ] as const)("%s", async (_, kind, type, redrawn) => {
    const file = new File(["x"], "pic", { type });
    const prepared = await prepareProfileImage(kind, file, draw);
    expect(draw).toHaveBeenCalledTimes(redrawn ? 1 : 0);
    expect(prepared.blob).toBe(redrawn ? png : file);
  });

  it("sends nothing when no file was chosen or an avatar can't be decoded", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const fetchSpy = vi.spyOn(globalThis, "fetch");
    const broken = async () => {
      throw new Error("not a picture");
    };
    expect(await uploadProfileImage("avatar", undefined)).toBe("none");
    expect(await uploadProfileImage("avatar", new File(["x"], "a.txt", { type: "text/plain" }), broken)).toBe("bad-image");
    expect(fetchSpy).not.toHaveBeenCalled();
  });
});
