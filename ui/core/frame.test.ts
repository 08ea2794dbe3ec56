import { createComponent } from "solid-js";
import { render } from "solid-js/web";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { pages } from "../pages";
import { installFakeHost, removeFakeHost, flush, type FakeHost } from "../testing/fakeHost";
import { LoadingMark } from "./LoadingMark";
import { Root } from "./Root";
import { resetChannelSessionForTests } from "./startup";
import * as s from "./state";

const USER = { id: "u1", username: "demo", level: 7 };

let fake: FakeHost;
let container: HTMLDivElement;
let dispose: () => void;

const q = (sel: string) => container.querySelector(sel) as HTMLElement | null;
const testid = (id: string) => q(`[data-testid="${id}"]`);
const shownPage = () => q("[data-page]")?.getAttribute("data-page") ?? null;

function mount() {
  dispose = render(() => createComponent(Root, { pages }), container);
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  s.resetState();
  resetChannelSessionForTests();
  fake = installFakeHost();
  vi.spyOn(console, "error").mockImplementation(() => {});
  container = document.createElement("div");
  document.body.appendChild(container);
});

afterEach(() => {
  dispose?.();
  container.remove();
  removeFakeHost();
  vi.useRealTimers();
});

describe("screen composition", () => {
  it("shows the title bar and the sign-in screen while no user is present", () => {
    mount();
    expect(testid("titlebar")).not.toBeNull();
    expect(testid("signin")).not.toBeNull();
    expect(testid("navbar")).toBeNull();
    expect(testid("page-frame")).toBeNull();
  });

  it("shows the frame with the current page once a user is present", () => {
    mount();
    s.setUserInfo(USER);
    expect(testid("signin")).toBeNull();
    expect(testid("navbar")).not.toBeNull();
    expect(testid("page-frame")).not.toBeNull();
    expect(shownPage()).toBe("index");
  });

  it.each([
    ["index", true],
    ["search", true],
    ["my", true],
    ["friends", true],
    ["profile", true],
    ["settings", true],
    ["anime", true],
    ["player-kodik", true],
    ["player", false],
  ])("page %s is drawn; navigation bar shown: %s", async (page, navbar) => {
    s.setUserInfo(USER);
    s.setPage2(page);
    mount();
    // The player's code arrives on demand.
    await vi.waitFor(() => expect(shownPage()).toBe(page), { timeout: 15000 });
    expect(testid("navbar") !== null).toBe(navbar);
  });

  it("an unknown page name shows only the navigation bar over an empty frame", () => {
    s.setUserInfo(USER);
    s.setPage2("nowhere");
    mount();
    expect(testid("navbar")).not.toBeNull();
    expect(testid("page-frame")!.children).toHaveLength(0);
  });

  it("full-screen mode hides the title bar and leaving it brings it back", () => {
    mount();
    s.setFullscreen(true);
    expect(testid("titlebar")).toBeNull();
    s.setFullscreen(false);
    expect(testid("titlebar")).not.toBeNull();
  });
});

describe("loading stage", () => {
  it("a navigation click passes through the loading page for 500 ms", () => {
    s.setUserInfo(USER);
    mount();
    testid("nav-friends")!.click();
    expect(s.currentPage()).toBe("loading");
    expect(testid("loading-page")).not.toBeNull();
    expect(q(".nav-button.active")).toBeNull(); // no button active during the stage
    vi.advanceTimersByTime(499);
    expect(shownPage()).toBe("loading");
    vi.advanceTimersByTime(1);
    expect(shownPage()).toBe("friends");
    expect(testid("nav-friends")!.classList.contains("active")).toBe(true);
  });

  it("a second setPage within 500 ms: the first target comes next, currentPageLoading holds the second", () => {
    s.setUserInfo(USER);
    mount();
    testid("nav-friends")!.click();
    vi.advanceTimersByTime(200);
    testid("nav-search")!.click();
    expect(s.currentPageLoading()).toBe("search");
    vi.advanceTimersByTime(300); // 500 ms after the loading page was shown: no restart
    expect(s.currentPage()).toBe("friends");
    expect(s.currentPageLoading()).toBe("search");
    vi.advanceTimersByTime(2000);
    expect(s.currentPage()).toBe("friends");
  });

  it("sign-out during the stage cancels it; it starts anew at the next sign-in", () => {
    s.setUserInfo(USER);
    mount();
    testid("nav-my")!.click();
    vi.advanceTimersByTime(300);
    testid("nav-logout")!.click();
    expect(testid("signin")).not.toBeNull();
    vi.advanceTimersByTime(5000);
    expect(s.currentPage()).toBe("loading");
    // A page change while signed out (a link) decides the target of the new stage.
    s.setPage("friends");
    s.setUserInfo(USER);
    expect(testid("loading-page")).not.toBeNull();
    vi.advanceTimersByTime(499);
    expect(s.currentPage()).toBe("loading");
    vi.advanceTimersByTime(1);
    expect(shownPage()).toBe("friends");
  });
});

describe("loading mark", () => {
  it.each([
    [undefined, undefined, 23, "#eee"],
    [77, "#aaa", 77, "#aaa"],
  ])("size %s colour %s: a ring of half the size with a 5 px stroke", (size, color, px, stroke) => {
    dispose = render(() => createComponent(LoadingMark, { size, color }), container);
    const svg = q("svg")!;
    const ring = q("circle")!;
    expect(svg.getAttribute("width")).toBe(String(px));
    expect(Number(ring.getAttribute("r")) * 2).toBe(px / 2);
    expect(ring.getAttribute("stroke-width")).toBe("5");
    expect(ring.getAttribute("stroke")).toBe(stroke);
  });

  it("the loading page shows it at 77 px in #aaa", () => {
    s.setUserInfo(USER);
    s.setPage("my");
    mount();
    const ring = testid("loading-page")!.querySelector("circle")!;
    expect(ring.getAttribute("stroke")).toBe("#aaa");
    expect(testid("loading-page")!.querySelector("svg")!.getAttribute("width")).toBe("77");
  });
});

describe("navigation bar", () => {
  it("has the four page buttons with their labels and icons", () => {
    s.setUserInfo(USER);
    mount();
    const rows = ["search", "index", "my", "friends"].map((p) => {
      const b = testid(`nav-${p}`)!;
      return [b.querySelector(".icon")!.textContent, b.querySelector(".nav-label")!.textContent];
    });
    expect(rows).toEqual([
      ["search", "Поиск"],
      ["home", "Главная"],
      ["bookmark", "Библиотека"],
      ["group_search", "Друзья"],
    ]);
    expect(testid("nav-index")!.classList.contains("active")).toBe(true);
  });

  it("user block: avatar, name, level; a click opens the profile", () => {
    s.setUserInfo(USER);
    mount();
    expect(q(".user-avatar")!.getAttribute("src")).toBe("http://service.test/media/user/demo/60");
    expect(testid("user-name")!.textContent).toBe("demo");
    expect(testid("user-level")!.textContent).toBe("7 уровень");
    testid("user-block")!.click();
    expect(s.pageProps()).toEqual({ username: "demo" });
    expect(s.currentPage()).toBe("loading");
    expect(s.currentPageLoading()).toBe("profile");
  });

  it("the settings button opens settings with the user name", () => {
    s.setUserInfo(USER);
    mount();
    testid("nav-settings")!.click();
    expect(s.pageProps()).toEqual({ username: "demo" });
    expect(s.currentPageLoading()).toBe("settings");
  });

  it("logout signs out and leaves the page as it was", () => {
    s.setUserInfo(USER);
    s.setPage2("friends");
    mount();
    testid("nav-logout")!.click();
    expect(s.userInfo()).toBeUndefined();
    expect(s.currentPage()).toBe("friends");
    expect(testid("signin")).not.toBeNull();
    expect(fake.calls.filter((c) => c.command.startsWith("ws_"))).toEqual([]);
  });
});

describe("title bar", () => {
  const press = (el: HTMLElement, detail: number, button = 0) =>
    el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, detail, button }));

  it("a left press on the free area drags, a double press toggles maximize", () => {
    mount();
    const bar = testid("titlebar")!;
    press(bar, 1);
    expect(fake.callsOf("window_start_drag")).toHaveLength(1);
    press(bar, 2);
    expect(fake.callsOf("window_toggle_maximize")).toHaveLength(1);
    press(bar, 1, 2); // right button
    press(testid("titlebar-close")!, 1); // on a button
    expect(fake.callsOf("window_start_drag")).toHaveLength(1);
  });

  it("window buttons call their commands", () => {
    mount();
    testid("titlebar-minimize")!.click();
    testid("titlebar-maximize")!.click();
    testid("titlebar-close")!.click();
    expect(fake.calls.map((c) => c.command)).toEqual(
      expect.arrayContaining(["window_minimize", "window_toggle_maximize", "window_close"]),
    );
    expect(testid("titlebar-maximize")!.textContent).toBe("stop");
  });

  it("the home button goes to the home page and clears the page properties", () => {
    s.setUserInfo(USER);
    s.setPage2("anime");
    s.setPageProps({ id: 3 });
    mount();
    testid("titlebar-home")!.click();
    expect(s.currentPageLoading()).toBe("index");
    expect(s.pageProps()).toBeUndefined();
  });

  it("a failing window command is logged, nothing else", async () => {
    fake.handlers.set("window_minimize", () => Promise.reject(new Error("no window")));
    mount();
    testid("titlebar-minimize")!.click();
    await flush();
    expect(console.error).toHaveBeenCalledWith(expect.stringContaining("no window"));
  });
});

describe("start-up", () => {
  it("restores the local store without waiting and listens for links", async () => {
    fake.files.set("local-storage.json", '{"volume": "33"}');
    mount();
    expect(fake.listenerCount("deep-link://new-url")).toBe(1);
    await flush();
    expect(localStorage.getItem("volume")).toBe("33");
  });

  it("the input guard suppresses the context menu and developer shortcuts", () => {
    mount();
    const fire = (e: Event) => {
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    };
    expect(fire(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }))).toBe(true);
    const key = (init: KeyboardEventInit) => fire(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
    expect(key({ key: "F12" })).toBe(true);
    expect(key({ key: "I", ctrlKey: true, shiftKey: true })).toBe(true);
    expect(key({ key: "u", ctrlKey: true })).toBe(true);
    expect(key({ key: "c", ctrlKey: true })).toBe(false); // copy stays
    expect(key({ key: "ArrowLeft" })).toBe(false);
  });

  it("runs without a host only with a clear error", async () => {
    const { invoke } = await import("./host");
    removeFakeHost();
    await expect(invoke("app_name")).rejects.toThrow(/velmoraHost is not available/);
  });
});
