import { describe, expect, it } from "vitest";
import { formatTime } from "./time";

describe("formatTime", () => {
  it.each([
    [754, "12:34"],
    [0, "00:00"],
    [59.9, "00:59"],
    [3600, "01:00:00"],
    [3725, "01:02:05"],
    [36125, "10:02:05"],
    [-1, "~"],
    [Number.NaN, "~"],
    ["754", "~"],
    [undefined, "~"],
  ])("formatTime(%j) = %j", (value, text) => {
    expect(formatTime(value)).toBe(text);
  });
});
