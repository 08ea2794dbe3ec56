import { describe, expect, it } from "vitest";
import type { Episode } from "../core/api-types";
import { chooseOpeningEpisode, chooseTranslation, findNextEpisode } from "./episodes";

const ep = (number: number, teams: string[], anime_id = 7): Episode => ({
  ID: `${anime_id}-${number}`,
  number,
  anime_id,
  translations: teams.map((title) => ({ translation: { title } })),
});

const list = [ep(1, ["AniDUB", "Crunchyroll"]), ep(2, ["AniDUB"]), ep(3, ["Crunchyroll"]), ep(5, ["AniDUB"])];

describe("findNextEpisode", () => {
  it.each([
    [1, "AniDUB", 2],
    [2, "AniDUB", undefined], // 3 exists but lacks the translation
    [2, "Crunchyroll", 3],
    [3, "AniDUB", undefined], // no 4: 5 is not next
    [5, "AniDUB", undefined], // the last one
  ])("after %d in %s → %j", (n, team, next) => {
    expect(findNextEpisode(list.find((e) => e.number === n), list, team)?.number).toBe(next);
  });

  it("without a current episode looks for number 1", () => {
    expect(findNextEpisode(undefined, list, "AniDUB")?.number).toBe(1);
  });
});

describe("the episode at opening", () => {
  it.each([
    ["the watch position's episode, also when the list was loaded before", { animeId: 7, episode: 5, time: 0 }, false, { kind: "episode", n: 5 }],
    ["the watch position's title as text", { animeId: "7" as unknown as number, episode: 2, time: 0 }, false, { kind: "episode", n: 2 }],
    ["an episode the list lacks: nothing", { animeId: 7, episode: 4, time: 0 }, true, { kind: "none" }],
    ["no watch position, list just loaded: the first", undefined, true, { kind: "episode", n: 1 }],
    ["another title's watch position, list just loaded: the first", { animeId: 8, episode: 2, time: 0 }, true, { kind: "episode", n: 1 }],
    ["no watch position, list loaded before: keep", undefined, false, { kind: "keep" }],
  ])("%s", (_name, watch, justLoaded, expected) => {
    const choice = chooseOpeningEpisode(7, list, justLoaded as boolean, watch as never);
    expect(choice.kind).toBe(expected.kind);
    if (choice.kind === "episode") expect(choice.episode.number).toBe((expected as { n: number }).n);
  });
});

describe("the translation at opening", () => {
  it.each([
    ["no preference: a preferred team before the others", ["Crunchyroll", "AniDUB"], "", "AniDUB"],
    ["the title's (or favourite) choice when the episode has it", ["Crunchyroll", "AniDUB"], "Crunchyroll", "Crunchyroll"],
    ["a choice the episode lacks: the first of the ordered list", ["Persona99", "Studio Band"], "AniDUB", "Studio Band"],
    ["the secondary source's team, in any letter case, comes first", ["AniDUB", "Alt.Test"], "", "Alt.Test"],
    ["none on the list keep their order", ["Persona99", "Crunchyroll"], "", "Persona99"],
  ])("%s", (_name, teams, preferred, chosen) => {
    expect(chooseTranslation(ep(1, teams as string[]), preferred as string, "alt.test")?.title).toBe(chosen);
  });

  it("an episode without translations gives none", () => {
    expect(chooseTranslation(ep(1, []), "AniDUB", "alt.test")).toBeUndefined();
  });
});
