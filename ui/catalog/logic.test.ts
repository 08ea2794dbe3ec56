import { describe, expect, it } from "vitest";
import { stripMarkup } from "./markup";
import { cardsPerBlock, columnsForWidth, gridColumnsForWidth } from "./layout";
import { averageColor, darkenColor, posterSampleSize } from "./color";
import { isRestrictedRegion } from "./region";
import { genreLine, ratingTag, seasonPart } from "./format";

describe("columnsForWidth", () => {
  it.each([
    [500, 1],
    [501, 2],
    [900, 2],
    [1500, 3],
    [1900, 4],
    [1901, 5],
    [5000, 5],
  ])("%i px gives %i columns", (width, columns) => {
    expect(columnsForWidth(width)).toBe(columns);
    expect(cardsPerBlock(width)).toBe(2 * columns);
  });

  it.each([
    [1900, 4],
    [2216, 5],
    [2217, 6],
  ])("the grid itself holds %i px as %i per row", (width, columns) => {
    expect(gridColumnsForWidth(width)).toBe(columns);
  });
});

describe("stripMarkup", () => {
  it.each([
    ["[[Имя]] и [b]x[/b]", "Имя и x"],
    ["a[b", "ab"],
    ["a]b", "ab"],
    ["[", ""],
    ["]]", ""],
    ["x[]y", "xy"],
    ["[[]]", ""],
    ["[[a[b]] c", "a[b c"],
    ["[[a]b]]", "b"],
    ["[character=12]Гоку[/character] летит", "Гоку летит"],
    ["без разметки", "без разметки"],
    ["", ""],
  ])("%j becomes %j", (input, output) => {
    expect(stripMarkup(input)).toBe(output);
  });

  it("gives an empty text for a missing description", () => {
    expect(stripMarkup(undefined)).toBe("");
    expect(stripMarkup(null)).toBe("");
  });
});

describe("darkenColor", () => {
  it.each([
    ["#ffffff", 30, "rgb(178, 178, 178)"],
    ["#ffffff", 33, "rgb(171, 171, 171)"],
    ["#102030", 30, "rgb(0, 0, 0)"],
    ["#FF8000", 10, "rgb(229, 102, 0)"],
    ["", 30, ""],
    ["#ffffff", 0, ""],
    ["#fff", 30, ""],
    ["#gggggg", 30, ""],
  ])("%j by %i gives %j", (color, percent, result) => {
    expect(darkenColor(color, percent)).toBe(result);
  });

  it("gives an empty text without a colour or percentage", () => {
    expect(darkenColor(undefined, 30)).toBe("");
    expect(darkenColor("#ffffff", undefined)).toBe("");
  });
});

describe("isRestrictedRegion", () => {
  it.each([
    ["RU", true],
    ["ru", true],
    ["Kz", true],
    ["uz", true],
    ["AZ", true],
    ["DE", false],
    ["us", false],
    ["", true],
    [undefined, true],
    [null, true],
  ])("%j → %s", (country, restricted) => {
    expect(isRestrictedRegion(country)).toBe(restricted);
  });
});

describe("poster colour", () => {
  it.each([
    [1000, 500, 100, 50],
    [500, 1000, 50, 100],
    [300, 400, 75, 100],
    [50, 40, 50, 40],
    [2000, 100, 2000, 100], // 100 × 5 would be too thin
    [0, 0, 0, 0],
  ])("%i × %i is sampled at %i × %i", (w, h, sw, sh) => {
    expect(posterSampleSize(w, h)).toEqual({ width: sw, height: sh });
  });

  it("weighs squared channels by alpha", () => {
    // one opaque red pixel, one fully transparent white pixel, one half-transparent blue pixel
    const pixels = [255, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 255];
    // r = sqrt(255²·255 / 510) ≈ 180.3, b likewise
    expect(averageColor(pixels)).toBe("#b400b4");
    expect(averageColor([10, 20, 30, 0])).toBe("#000000");
    expect(averageColor([16, 32, 48, 255, 16, 32, 48, 255])).toBe("#102030");
  });
});

describe("card and title page texts", () => {

  it.each([
    ["pg_13", "13+"],
    ["pg", "13+"],
    ["r", "18+"],
    ["r_plus", "18+"],
    ["rx", "18+"],
    ["g", "0+"],
    ["none", null],
    ["", null],
    [undefined, null],
    ["something_new", null],
  ])("rating %j shows %j", (rating, tag) => {
    expect(ratingTag(rating)).toBe(tag);
  });

  it("takes the season's second piece and the first two genres", () => {
    expect(seasonPart("fall_2023")).toBe("2023");
    expect(seasonPart("2023")).toBe("");
    expect(seasonPart(undefined)).toBe("");
    expect(genreLine([{ name: "Экшен" }, { name: "Драма" }, { name: "Комедия" }])).toBe("Экшен/Драма");
    expect(genreLine([{ name: "Экшен" }])).toBe("Экшен");
    expect(genreLine([])).toBe("");
  });
});
