import { createComponent } from "solid-js";
import { render } from "solid-js/web";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import * as state from "../core/state";
import { getSkipTime } from "../core/preferences";
import { installFakeHost, readFakeJson, removeFakeHost, until, type FakeHost } from "../testing/fakeHost";
import { startTestService, type TestService } from "../testing/testService";
import { BLOCK_TITLES, blockShown, highlightMatch, passwordProblem, translationSuggestions } from "./logic";
import { REMARK_DELAY_MS, SettingsPage, versionLine } from "./SettingsPage";

describe("settings filter", () => {
  const marked = (title: string, filter: string) =>
    highlightMatch(title, filter)
      .filter((p) => p.marked)
      .map((p) => p.text);

  it.each([
    ["пароля", ["Смена пароля"], ["пароля"]],
    ["пароль", [], []],
    ["(", ["Пропуск моментов (опенинги/эндинги)"], ["("]],
    ["опенинг", ["Пропуск моментов (опенинги/эндинги)", "Самостоятельная перемотка опенинга"], ["опенинг"]],
    [" ", [...BLOCK_TITLES], []],
    ["", [...BLOCK_TITLES], []],
  ])("%j", (filter, shown, marks) => {
    const visible = BLOCK_TITLES.filter((t) => blockShown(t, filter));
    expect(visible).toEqual(shown);
    for (const title of visible) expect(marked(title, filter)).toEqual(marks);
  });

  it("marks every occurrence regardless of case and keeps the text whole", () => {
    expect(highlightMatch("Abc abc", "ABC")).toEqual([
      { text: "Abc", marked: true },
      { text: " ", marked: false },
      { text: "abc", marked: true },
    ]);
    expect(highlightMatch("a.b", ".")).toEqual([
      { text: "a", marked: false },
      { text: ".", marked: true },
      { text: "b", marked: false },
    ]);
  });
});

describe("password checks", () => {
  it.each([
    ["two different short entries", "abc", "abd", "Введенные пароли не совпадают!"],
    ["two equal entries of three characters", "abc", "abc", "Пароль слишком ненадежный!"],
    ["two empty entries", "", "", "Пароль слишком ненадежный!"],
    ["eight or more with a space", "long pass", "long pass", "Пароль содержит пробелы!"],
    ["a good pair", "good-pass", "good-pass", undefined],
  ])("%s", (_, first, second, message) => {
    expect(passwordProblem(first, second)).toBe(message);
  });
});

it("suggests the first three list names holding the text", () => {
  expect(translationSuggestions("sub")).toEqual(["Crunchyroll.Subtitles", "FSG YakuSub Studio.Subtitles", "Wakanim.Subtitles"]);
  expect(translationSuggestions("ANIDUB")).toEqual(["AniDUB", "AniDub Online"]);
  expect(translationSuggestions("")).toEqual([]);
});

describe("settings page", () => {
  let service: TestService;
  let host: FakeHost;
  let container: HTMLDivElement;
  let dispose: (() => void) | undefined;
  const one = (testid: string) => container.querySelector<HTMLElement>(`[data-testid="${testid}"]`);
  const all = (testid: string) => [...container.querySelectorAll<HTMLElement>(`[data-testid="${testid}"]`)];
  const type = (testid: string, text: string) => {
    const input = one(testid) as HTMLInputElement;
    input.value = text;
    input.dispatchEvent(new InputEvent("input", { bubbles: true }));
  };
  const shownTitles = () =>
    all("settings-block")
      .filter((b) => !b.hidden)
      .map((b) => b.querySelector("h3")!.textContent);
  const marks = () => [...container.querySelectorAll("[data-testid=settings-block]:not([hidden]) mark")].map((m) => m.textContent);
  const mirror = () => readFakeJson(host, "local-storage.json") as Record<string, string>;

  beforeAll(async () => {
    service = await startTestService();
  });
  afterAll(() => service.close());
  beforeEach(() => {
    state.resetState();
    localStorage.clear();
    service.seen.length = 0;
    service.routes.clear();
    host = installFakeHost({ config: { apiBase: service.apiBase, version: "0.5.8" } });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    container = document.createElement("div");
    document.body.appendChild(container);
  });
  afterEach(() => {
    dispose?.();
    dispose = undefined;
    container.remove();
    removeFakeHost();
    vi.useRealTimers();
  });
  const mount = () => (dispose = render(() => createComponent(SettingsPage, {}), container));

  it("lower-cases the filter, hides other blocks and plays the marking again 10 ms after each change", async () => {
    mount();
    expect(shownTitles()).toEqual([...BLOCK_TITLES]);
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    type("settings-filter", "ОПЕНИНГ");
    expect((one("settings-filter") as HTMLInputElement).value).toBe("опенинг");
    expect(shownTitles()).toEqual(["Пропуск моментов (опенинги/эндинги)", "Самостоятельная перемотка опенинга"]);
    expect(marks()).toEqual([]);
    await vi.advanceTimersByTimeAsync(REMARK_DELAY_MS);
    expect(marks()).toEqual(["опенинг", "опенинг"]);
    type("settings-filter", "(");
    expect(marks()).toEqual([]);
    await vi.advanceTimersByTimeAsync(REMARK_DELAY_MS);
    expect(marks()).toEqual(["("]);
    type("settings-filter", " ");
    await vi.advanceTimersByTimeAsync(REMARK_DELAY_MS);
    expect(shownTitles()).toHaveLength(BLOCK_TITLES.length);
    expect(marks()).toEqual([]);
  });

  it("shows the version with the system type and the connection info, blurred until pressed", () => {
    state.setInternetInfo({ ip: "10.1.2.3", country: "RU", city: "Казань" });
    mount();
    expect(one("settings-version")!.textContent).toBe("0.5.8 (linux)");
    const info = one("settings-connection")!;
    expect(info.textContent).toBe("Местоположение: RU, КазаньIP: 10.1.2.3");
    expect(info.classList.contains("sharp")).toBe(false);
    info.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    expect(info.classList.contains("sharp")).toBe(true);
    info.dispatchEvent(new Event("pointerup", { bubbles: true }));
    expect(info.classList.contains("sharp")).toBe(false);
    host.config.version = "";
    expect(versionLine()).toBe("error (linux)");
  });

  it("checks the password locally, then changes it, emptying the fields on success only", async () => {
    let status = 500;
    service.routes.set("POST app2/users/update/password", () => ({ status }));
    mount();
    const attempt = async (first: string, second: string) => {
      type("password-new", first);
      type("password-repeat", second);
      one("password-submit")!.click();
    };
    await attempt("short", "other");
    expect(one("password-message")!.textContent).toBe("Введенные пароли не совпадают!");
    await attempt("good password1", "good password1");
    expect(one("password-message")!.textContent).toBe("Пароль содержит пробелы!");
    expect(service.seen).toHaveLength(0);
    await attempt("goodpassword1", "goodpassword1");
    await vi.waitFor(() => expect(one("password-message")!.textContent).toBe("Ошибка смены пароля."));
    expect((one("password-new") as HTMLInputElement).value).toBe("goodpassword1");
    status = 200;
    one("password-submit")!.click();
    await vi.waitFor(() => expect(one("password-message")!.textContent).toBe("Пароль успешно изменен!"));
    expect((one("password-new") as HTMLInputElement).value).toBe("");
    expect((one("password-repeat") as HTMLInputElement).value).toBe("");
    expect(service.seen.map((r) => JSON.parse(r.body))).toEqual([{ password: "goodpassword1" }, { password: "goodpassword1" }]);
  });

  it("switches Discord, the alternative connection and the moments, storing them through the mirror", async () => {
    localStorage.setItem("discord_rich_presence_disabled", "1");
    localStorage.setItem("skips_category", "x");
    mount();
    expect(one("discord-value")!.textContent).toBe("Текущее значение: Включено");
    expect(one("discord-toggle")!.textContent).toBe("Выключить");
    expect(one("alt-value")!.textContent).toMatch(/Текущее значение: Выключено$/);
    expect(one("skips-value")!.textContent).toBe("Текущее значение: Проверенные");
    one("discord-toggle")!.click();
    one("alt-toggle")!.click();
    one("skips-all")!.click();
    expect(one("discord-value")!.textContent).toBe("Текущее значение: Выключено");
    expect(one("discord-toggle")!.textContent).toBe("Включить");
    expect(one("alt-toggle")!.textContent).toBe("Выключить");
    expect(one("skips-value")!.textContent).toBe("Текущее значение: Все");
    await until(() => mirror()?.skips_category === "all", "the mirror");
    expect(mirror()).toMatchObject({ discord_rich_presence_disabled: "true", player_alt_conn: "true", skips_category: "all" });
    one("discord-toggle")!.click();
    expect(localStorage.getItem("discord_rich_presence_disabled")).toBe("");
  });

  it("lets the manual skip field be emptied and retyped, storing it unchecked and showing the value in force on leaving", () => {
    localStorage.setItem("skipTime", "45");
    mount();
    const field = one("skip-time") as HTMLInputElement;
    expect(field.value).toBe("45");
    field.focus();
    type("skip-time", "");
    expect(field.value).toBe("");
    expect(localStorage.getItem("skipTime")).toBe("45"); // an empty field stores nothing
    for (const text of ["1", "12", "120"]) type("skip-time", text);
    expect(field.value).toBe("120");
    expect(localStorage.getItem("skipTime")).toBe("120");
    field.blur();
    expect(field.value).toBe("120");

    field.focus();
    type("skip-time", "5");
    expect(localStorage.getItem("skipTime")).toBe("5");
    expect(field.value).toBe("5"); // as typed while it has the focus
    field.blur();
    expect(field.value).toBe("80"); // out of range: the value in force
    expect(getSkipTime()).toBe(80);

    field.focus();
    type("skip-time", "");
    field.blur();
    expect(localStorage.getItem("skipTime")).toBe("5");
    expect(field.value).toBe("80");
  });

  it("says a setting could not be stored and shows the value in force", () => {
    localStorage.setItem("skips_category", "none");
    localStorage.setItem("fav_trans", "AniDUB");
    mount();
    expect(one("setting-unsaved")).toBeNull();
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    one("skips-all")!.click();
    expect(one("skips-value")!.textContent).toBe("Текущее значение: Никакие");
    const unsaved = all("setting-unsaved");
    expect(unsaved.map((note) => note.textContent)).toEqual(["Не удалось сохранить настройку"]);
    expect(unsaved[0].closest("[data-testid=settings-block]")!.getAttribute("data-block")).toBe("5");
    one("alt-toggle")!.click();
    expect(one("alt-toggle")!.textContent).toBe("Включить");
    type("fav-trans", "sub");
    expect((one("fav-trans") as HTMLInputElement).value).toBe("AniDUB");
    expect(all("setting-unsaved")).toHaveLength(1);
    vi.mocked(Storage.prototype.setItem).mockRestore();
    one("skips-all")!.click();
    expect(one("skips-value")!.textContent).toBe("Текущее значение: Все");
    expect(one("setting-unsaved")).toBeNull();
  });

  it("stores the favourite translation as typed and offers three suggestions to choose from", () => {
    localStorage.setItem("fav_trans", "AniDUB");
    mount();
    const field = one("fav-trans") as HTMLInputElement;
    expect(field.value).toBe("AniDUB");
    type("fav-trans", "sub");
    expect(localStorage.getItem("fav_trans")).toBe("sub");
    expect(all("fav-suggestion").map((b) => b.textContent)).toEqual([
      "Crunchyroll.Subtitles",
      "FSG YakuSub Studio.Subtitles",
      "Wakanim.Subtitles",
    ]);
    all("fav-suggestion")[2].click();
    expect(field.value).toBe("Wakanim.Subtitles");
    expect(localStorage.getItem("fav_trans")).toBe("Wakanim.Subtitles");
    type("fav-trans", "");
    expect(all("fav-suggestion")).toHaveLength(0);
    // another part of the app stored one meanwhile: the filter brings it into the empty field
    localStorage.setItem("fav_trans", "OpenDub");
    type("settings-filter", "избр");
    expect(field.value).toBe("OpenDub");
  });
});
