import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Presence, User } from "../core/api-types";
import { installFakeHost, readFakeJson, removeFakeHost, type FakeHost } from "../testing/fakeHost";
import { pageButtons, shouldLoadPage } from "./friendsList";
import { friendAction, removeQuestion, statusLabel } from "./FriendStatusButton";
import { readPictureInfo } from "./pictureInfo";
import { presenceActivity, presenceText } from "./presence";
import { MAX_PICTURE_BYTES, prepareProfileImage, uploadProfileImage } from "./profileImage";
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

/** The first bytes of a picture of the given format and size (enough for its header). */
function header(format: "png" | "jpeg" | "gif" | "webp-lossy" | "webp-lossless" | "webp-extended", w: number, h: number): Uint8Array<ArrayBuffer> {
  const b: number[] = [];
  const ascii = (t: string) => [...t].forEach((c) => b.push(c.charCodeAt(0)));
  const be32 = (v: number) => b.push((v >>> 24) & 255, (v >>> 16) & 255, (v >>> 8) & 255, v & 255);
  const le = (v: number, n: number) => {
    for (let i = 0; i < n; i++) b.push((v >>> (8 * i)) & 255);
  };
  switch (format) {
    case "png":
      b.push(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a);
      be32(13), ascii("IHDR"), be32(w), be32(h), b.push(8, 6, 0, 0, 0);
      break;
    case "jpeg":
      // SOI, an APP0 segment, then a progressive frame header.
      b.push(0xff, 0xd8, 0xff, 0xe0, 0, 16), ascii("JFIF"), b.push(0, 1, 1, 0, 0, 1, 0, 1, 0, 0);
      b.push(0xff, 0xc2, 0, 17, 8, h >> 8, h & 255, w >> 8, w & 255, 3);
      break;
    case "gif":
      ascii("GIF89a"), le(w, 2), le(h, 2), b.push(0, 0, 0);
      break;
    case "webp-lossy":
      ascii("RIFF"), le(100, 4), ascii("WEBPVP8 "), le(80, 4), b.push(0, 0, 0, 0x9d, 0x01, 0x2a), le(w, 2), le(h, 2);
      break;
    case "webp-lossless": {
      ascii("RIFF"), le(100, 4), ascii("WEBPVP8L"), le(80, 4), b.push(0x2f);
      le(((w - 1) & 0x3fff) | (((h - 1) & 0x3fff) << 14), 4);
      break;
    }
    case "webp-extended":
      ascii("RIFF"), le(100, 4), ascii("WEBPVP8X"), le(10, 4), le(0, 4), le(w - 1, 3), le(h - 1, 3);
      break;
  }
  return new Uint8Array(b);
}

describe("picture headers", () => {
  it.each([
    ["png", 1000, 500],
    ["png", 30000, 30000],
    ["jpeg", 1000, 500],
    ["gif", 320, 200],
    ["webp-lossy", 640, 360],
    ["webp-lossless", 16383, 2],
    ["webp-extended", 100000, 3],
  ] as const)("%s %i × %i", (format, width, height) => {
    expect(readPictureInfo(header(format, width, height))).toEqual({ format: format.replace(/-.*/, ""), width, height });
  });

  it.each([
    ["text", new TextEncoder().encode("hello, not a picture")],
    ["a BMP", new Uint8Array([0x42, 0x4d, 0, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0])],
    ["an SVG", new TextEncoder().encode('<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>')],
    ["a PNG cut short", header("png", 10, 10).slice(0, 20)],
    ["a PNG of width 0", header("png", 0, 10)],
    ["a JPEG without a frame header", new Uint8Array([0xff, 0xd8, 0xff, 0xda, 0, 2])],
    ["nothing", new Uint8Array()],
  ])("%s is none of the four", (_, bytes) => {
    expect(readPictureInfo(bytes)).toBeUndefined();
  });
});

describe("profile image preparation", () => {
  const png = new Blob(["png"], { type: "image/png" });
  const draw = vi.fn(async () => png);
  beforeEach(() => draw.mockClear());
  const file = (bytes: Uint8Array<ArrayBuffer>, type = "", name = "Мои фото/отпуск 2024.jpeg") => new File([bytes], name, { type });

  it.each([
    ["a JPEG avatar is redrawn as PNG", "avatar", header("jpeg", 1000, 500), "avatar.png", true],
    ["a GIF avatar goes unchanged", "avatar", header("gif", 100, 100), "avatar.gif", false],
    ["a banner goes unchanged", "banner", header("jpeg", 4000, 1000), "banner.jpg", false],
    ["a GIF banner goes unchanged", "banner", header("gif", 400, 100), "banner.gif", false],
    ["a WebP banner goes unchanged", "banner", header("webp-extended", 4000, 1000), "banner.webp", false],
    ["an avatar of exactly 40 megapixels is drawn", "avatar", header("png", 8000, 5000), "avatar.png", true],
  ] as const)("%s", async (_, kind, bytes, filename, redrawn) => {
    const prepared = await prepareProfileImage(kind, file(bytes, "image/jpeg"), draw);
    expect(draw).toHaveBeenCalledTimes(redrawn ? 1 : 0);
    if (typeof prepared === "string") throw new Error(prepared);
    expect(prepared.filename).toBe(filename);
    if (redrawn) expect(prepared.blob).toBe(png);
    else {
      expect(prepared.blob.size).toBe(bytes.length);
      expect(prepared.blob.type).toBe(filename.endsWith("gif") ? "image/gif" : filename.endsWith("webp") ? "image/webp" : "image/jpeg");
    }
  });

  it.each([
    ["an avatar whose header says 30000 × 30000", "avatar", header("png", 30000, 30000), "too-large"],
    ["an avatar just over 40 megapixels", "avatar", header("png", 8000, 5001), "too-large"],
    ["a text file named .png as avatar", "avatar", new TextEncoder().encode("not a picture"), "unsupported"],
    ["a text file as banner", "banner", new TextEncoder().encode("not a picture"), "unsupported"],
    ["a BMP banner", "banner", new Uint8Array([0x42, 0x4d, 0, 0, 0, 0, 0, 0]), "unsupported"],
  ] as const)("%s is refused before it is decoded", async (_, kind, bytes, refusal) => {
    expect(await prepareProfileImage(kind, file(bytes, "image/png", "x.png"), draw)).toBe(refusal);
    expect(draw).not.toHaveBeenCalled();
  });

  it("a file over 20 MB is refused unread, as avatar and as banner", async () => {
    const big = new Blob([header("jpeg", 100, 100), new Uint8Array(MAX_PICTURE_BYTES)], { type: "image/jpeg" });
    const read = vi.spyOn(FileReader.prototype, "readAsArrayBuffer");
    for (const kind of ["avatar", "banner"] as const) expect(await prepareProfileImage(kind, big, draw)).toBe("too-large");
    expect(read).not.toHaveBeenCalled();
    expect(draw).not.toHaveBeenCalled();
  });

  it("sends nothing when no file was chosen, a file is refused, or an avatar can't be decoded", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const fetchSpy = vi.spyOn(globalThis, "fetch");
    const broken = async () => {
      throw new Error("not a picture");
    };
    expect(await uploadProfileImage("avatar", undefined)).toBe("none");
    expect(await uploadProfileImage("avatar", file(header("png", 30000, 30000)), broken)).toBe("too-large");
    expect(await uploadProfileImage("banner", file(new TextEncoder().encode("plain text")))).toBe("unsupported");
    expect(await uploadProfileImage("avatar", file(header("jpeg", 10, 10)), broken)).toBe("bad-image");
    expect(fetchSpy).not.toHaveBeenCalled();
  });
});
