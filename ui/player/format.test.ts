import { describe, expect, it } from "vitest";
import type { SkipMoment } from "../core/api-types";
import { activityDetails, activityState, formatTimeWithMoment, shareMomentText, timeKnown } from "./format";

const moments: SkipMoment[] = [
  { id: 1, from: 90, to: 180, momentType: "Опенинг" },
  { id: 2, from: 150, to: 200, momentType: "Эндинг" },
];

describe("formatTimeWithMoment", () => {
  it.each([
    [89, "01:29"],
    [90, "01:30 (Опенинг)"],
    [160, "02:40 (Опенинг)"], // both cover it: the first in list order counts
    [180, "03:00 (Опенинг)"],
    [181, "03:01 (Эндинг)"],
    [201, "03:21"],
    [3600, "01:00:00"],
  ])("%d s → %j", (seconds, text) => {
    expect(formatTimeWithMoment(seconds, moments)).toBe(text);
  });

  it("without moments is formatTime", () => {
    expect(formatTimeWithMoment(65, undefined)).toBe("01:05");
  });
});

describe("time display", () => {
  it.each([
    [0, 60, false, false],
    [5, Number.NaN, false, false],
    [5, 0, false, false],
    [Number.NaN, 60, false, false],
    [5, 60, true, false],
    [5, 60, false, true],
  ])("position %d, duration %d, buffering %s → known %s", (p, d, b, known) => {
    expect(timeKnown(p, d, b)).toBe(known);
  });

  it("share-moment text has four lines with the site's host name", () => {
    expect(
      shareMomentText({ position: 65.4, duration: 1420.6, titleName: "Тетрадь", episodeNumber: 3, siteUrl: "https://velmora.example/x" }),
    ).toBe("Момент: 01:05 / 23:41\nАниме: Тетрадь\nЭпизод: 3\nСмотри на velmora.example");
  });
});

describe("activity line", () => {
  const forty = "Я".repeat(40);
  it.each([
    [{ id: 1, titles: { russian: forty }, poster: "" }, `Смотрит ${"Я".repeat(32)}`],
    [{ id: 1, titles: { russian: "Атака" }, poster: "", uhd: true }, "Смотрит Атака в 4К"],
    [{ id: 1, titles: { russian: "Атака" }, poster: "", uhd: false }, "Смотрит Атака"],
  ])("details of %j", (title, details) => {
    expect(activityDetails(title as never)).toBe(details);
  });

  it("the 4K of the details is the Cyrillic Ka", () => {
    expect(activityDetails({ id: 1, titles: { russian: "A" }, poster: "", uhd: true } as never).endsWith("\u041A")).toBe(true);
  });

  it("state names the episode and translation", () => {
    expect(activityState(5, "AniDUB")).toBe("5 серия (AniDUB)");
  });
});
