import { createComponent, type Component } from "solid-js";
import { render } from "solid-js/web";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import type { Presence, User } from "../core/api-types";
import * as state from "../core/state";
import { installFakeHost, readFakeJson, removeFakeHost, until, type FakeHost } from "../testing/fakeHost";
import { gate, startTestService, type Reply, type SeenRequest, type TestService } from "../testing/testService";
import { watchAnswers } from "../testing/answers";
import { FriendsPage, ProfilePage } from "./index";
import { USER_CACHE_FILE } from "./userCache";

const user = (n: number | string, level = 3): User => ({ id: `u-${n}`, username: `user${n}`, level });
const friends = (count: number) => Array.from({ length: count }, (_, i) => user(i + 1));
const now = () => Math.floor(Date.now() / 1000);

let service: TestService;
let host: FakeHost;
let container: HTMLDivElement;
let dispose: (() => void) | undefined;

const all = (testid: string, root: ParentNode = container) => [
  ...root.querySelectorAll<HTMLElement>(`[data-testid="${testid}"]`),
];
const one = (testid: string, root: ParentNode = container) =>
  root.querySelector<HTMLElement>(`[data-testid="${testid}"]`);
const rowNames = (root: ParentNode) => all("user-row", root).map((r) => r.getAttribute("data-username"));

function mount(page: Component): void {
  dispose = render(() => createComponent(page, {}), container);
}

/** Answers by path below the API base; undefined means 404. */
function serve(route: (req: SeenRequest) => Reply | undefined): void {
  service.fallback = route;
}

beforeAll(async () => {
  service = await startTestService();
});
afterAll(() => service.close());

beforeEach(() => {
  state.resetState();
  localStorage.clear();
  service.seen.length = 0;
  service.routes.clear();
  host = installFakeHost({ config: { apiBase: service.apiBase, mediaBase: service.origin } });
  vi.spyOn(console, "error").mockImplementation(() => undefined);
  vi.spyOn(console, "info").mockImplementation(() => undefined);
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

describe("friends page", () => {
  const twelve = friends(12);
  let failPage: string | undefined;
  let release: (() => void) | undefined;

  beforeEach(() => {
    failPage = undefined;
    release = undefined;
    serve((req) => {
      if (req.path === "users/friends/my") {
        const page = Number(req.query.get("page"));
        if (req.query.get("page") === failPage) return { status: 500 };
        return { json: { count: 12, content: twelve.slice(page * 5, page * 5 + 5).map((target) => ({ target })) } };
      }
      if (req.path === "events/presense") {
        const list: Presence[] = [
          { username: "user1", updated_at: String(now() - 10), anime_title: "Клинок", episode: 2, translation: "AniDUB", time: 3725 },
          { username: "user2", updated_at: now() - 31, anime_title: "Клинок", episode: 1, translation: "AniDUB", time: 1 },
        ];
        return { json: list };
      }
      if (req.path === "users/friends/requests/received") {
        return { json: Array.from({ length: 6 }, (_, i) => ({ id: i, sender: user(`r${i}`, 7) })) };
      }
      if (req.method === "PUT" && req.path === "users/friends/requests/userr0") {
        const held = gate();
        release = held.open;
        return { status: 200, wait: held.promise };
      }
      if (req.method === "PUT" && req.path === "users/friends/requests/userr1") return { status: 409 };
      return undefined;
    });
  });

  const friendsColumn = () => one("friends-list")!;
  const requestsColumn = () => one("friend-requests")!;
  const pageButton = (label: string) => all("friends-page-button").find((b) => b.textContent === label)!;
  const friendsRequests = () => service.seenAt("users/friends/my").map((r) => r.query.get("page"));

  it("pages twelve friends by five, with their presence, and merges everyone into the user cache", async () => {
    mount(FriendsPage);
    expect(one("friends-count")!.textContent).toBe("()");
    await vi.waitFor(() => expect(rowNames(friendsColumn())).toEqual(["user1", "user2", "user3", "user4", "user5"]));
    expect(one("friends-count")!.textContent).toBe("(12)");
    expect(all("friends-page-button").map((b) => b.textContent)).toEqual(["1", "2", "3"]);
    await vi.waitFor(() => expect(service.targets()).toContain("events/presense?users=user1,user2,user3,user4,user5"));
    await vi.waitFor(() => expect(all("user-activity", friendsColumn())).toHaveLength(2));
    const rows = all("user-row", friendsColumn());
    expect(one("user-activity", rows[0])!.textContent).toBe("смотрит Клинок, 2 серия, AniDUB, 01:02:05");
    expect(one("user-activity", rows[1])!.textContent).toBe("онлайн");
    expect(one("user-level-tag", rows[2])!.textContent).toBe("3 уровень");
    pageButton("3").click();
    await vi.waitFor(() => expect(rowNames(friendsColumn())).toEqual(["user11", "user12"]));
    await vi.waitFor(() => expect((readFakeJson(host, USER_CACHE_FILE) as User[] | undefined)?.length).toBe(5 + 6 + 2));
  });

  it("does not reload the page asked for last, even after it failed; another page loads", async () => {
    mount(FriendsPage);
    await vi.waitFor(() => expect(rowNames(friendsColumn())).toHaveLength(5));
    pageButton("1").click(); // the page shown
    failPage = "1";
    pageButton("2").click();
    await until(() => friendsRequests().length === 2, "the page 2 request");
    await vi.waitFor(() => expect(one("loading-mark", friendsColumn())).toBeNull());
    expect(rowNames(friendsColumn())[0]).toBe("user1"); // the previous answer stays
    pageButton("2").click();
    pageButton("1").click();
    // Page 1's request is the sign that both presses were handled: a reload of
    // page 2 would have gone out before it.
    await until(() => friendsRequests().length === 3, "page 1 again");
    expect(friendsRequests()).toEqual(["0", "1", "0"]);
  });

  it("shows five received requests; accepting goes through the mark to its result, then is inert", async () => {
    mount(FriendsPage);
    await vi.waitFor(() => expect(rowNames(requestsColumn())).toEqual(["userr0", "userr1", "userr2", "userr3", "userr4"]));
    const [first, second] = all("user-row", requestsColumn());
    expect(one("user-level-tag", first)!.textContent).toBe("7 уровень");
    one("accept-request", first)!.click();
    await vi.waitFor(() => expect(one("loading-mark", first)).not.toBeNull());
    expect(one("accept-request", first)).toBeNull();
    await until(() => release !== undefined, "the accept request");
    release!();
    await vi.waitFor(() => expect(one("accept-request", first)!.textContent).toBe("Заявка принята"));
    one("accept-request", first)!.click();
    one("accept-request", second)!.click();
    await vi.waitFor(() => expect(one("accept-request", second)!.textContent).toBe("Ошибка"));
    expect(service.seen.filter((r) => r.method === "PUT").map((r) => r.path)).toEqual([
      "users/friends/requests/userr0",
      "users/friends/requests/userr1",
    ]);
    // the accept button never opens the profile; the rest of the row does
    expect(state.currentPageLoading()).toBe("index");
    (first.querySelector(".user-row-name") as HTMLElement).click();
    expect(state.pageProps()).toEqual({ username: "userr0" });
    expect(state.currentPageLoading()).toBe("profile");
  });

  it("searches the whole name once after the pause, emptying the results at each change", async () => {
    service.routes.set("GET app2/users/search/ao i", (req) => ({ json: { content: [user(`found-${req.path.length}`)] } }));
    serve((req) => (req.path.startsWith("app2/users/search/") ? { json: { content: [user("hit")] } } : { json: [] }));
    mount(FriendsPage);
    const input = one("user-search-input") as HTMLInputElement;
    const type = (text: string) => {
      input.value = text;
      input.dispatchEvent(new InputEvent("input", { bubbles: true }));
    };
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    type("a");
    await vi.advanceTimersByTimeAsync(1000);
    type("ao");
    expect(one("user-search-heading")!.textContent).toBe('Поиск "ao":');
    expect(one("loading-mark", one("user-search-heading")!)).not.toBeNull();
    await vi.advanceTimersByTimeAsync(1000);
    type("ao i");
    await vi.advanceTimersByTimeAsync(1500);
    vi.useRealTimers();
    await vi.waitFor(() => expect(rowNames(one("user-search-results")!)).toEqual(["userhit"]));
    expect(service.targets().filter((t) => t.startsWith("app2/users/search/"))).toEqual(["app2/users/search/ao%20i"]);
    type("ao iz");
    expect(rowNames(one("user-search-results")!)).toEqual([]);
    type("");
    expect(one("friends-list")).not.toBeNull();
  });
});

describe("profile page", () => {
  const me: User = { id: "me-1", username: "demo", level: 12 };

  it("shows the own profile from the signed-in user: no users/info, the hint and both pickers, no status button", async () => {
    serve((req) =>
      req.path === "events/presense" ? { json: [{ username: "demo", updated_at: now() - 100, anime_title: "x" }] } : undefined,
    );
    state.setUserInfo(me);
    state.setPageProps({ username: "demo" });
    mount(ProfilePage);
    expect(one("profile-name")!.textContent).toContain("@demo");
    expect(one("profile-hint")!.textContent).toBe("arrow_backэто ваше имя пользователя");
    expect(one("avatar-input")!.getAttribute("accept")).toBe("image/*");
    expect(one("banner-input")!.getAttribute("accept")).toBe("image/png, image/jpeg, image/webp");
    expect(one("profile-level")!.textContent).toBe("12");
    await vi.waitFor(() => expect(one("profile-activity")!.textContent).toBe("онлайн"));
    expect(service.targets()).toEqual(["events/presense?users=demo"]);
    expect(one("friend-status")).toBeNull();
    expect(container.querySelector(".profile-banner img")!.getAttribute("src")).toBe(`${service.origin}/media/userbanner/demo`);
  });

  it("shows a cached profile at once, then the service's, stores it, and asks presence once", async () => {
    host.files.set(USER_CACHE_FILE, JSON.stringify([{ id: "u-9", username: "aoi", level: 1 }]));
    const held = gate();
    serve((req) => {
      if (req.path === "users/info/aoi") return { json: { id: "u-9", username: "aoi", level: 5 }, wait: held.promise };
      if (req.path === "events/presense") return { json: [] };
      if (req.path === "users/friends/status/aoi") return { raw: "received" };
      if (req.method === "PUT" && req.path === "users/friends/requests/aoi") return { status: 200 };
      return undefined;
    });
    state.setUserInfo(me);
    state.setPageProps({ username: "aoi" });
    mount(ProfilePage);
    await vi.waitFor(() => expect(one("profile-level")?.textContent).toBe("1"));
    expect(one("profile-hint")).toBeNull();
    expect(one("avatar-input")).toBeNull();
    held.open();
    await vi.waitFor(() => expect(one("profile-level")!.textContent).toBe("5"));
    await vi.waitFor(() => expect(readFakeJson(host, USER_CACHE_FILE)).toEqual([{ id: "u-9", username: "aoi", level: 5 }]));
    await vi.waitFor(() => expect(one("friend-status")!.textContent).toBe("Предлагает подружиться"));
    one("friend-status")!.click();
    await vi.waitFor(() => expect(one("friend-status")!.textContent).toBe("Удалить из друзей"));
    expect(service.seenAt("events/presense")).toHaveLength(1);
    expect(one("profile-activity")!.textContent).toBe("");
  });

  it("leaves a closed page alone when the user's answer comes late, but still caches it", async () => {
    const held = gate();
    serve((req) => (req.path === "users/info/ren" ? { json: { id: "u-5", username: "ren", level: 8 }, wait: held.promise } : undefined));
    state.setUserInfo(me);
    state.setPageProps({ username: "ren" });
    mount(ProfilePage);
    await until(() => service.seenAt("users/info/ren").length === 1, "the user request");
    dispose!();
    dispose = undefined;
    held.open();
    await vi.waitFor(() => expect(readFakeJson(host, USER_CACHE_FILE)).toEqual([{ id: "u-5", username: "ren", level: 8 }]));
    expect(container.innerHTML).toBe("");
  });

  it("keeps the loading mark without a user name, and when the user can't be had", async () => {
    state.setUserInfo(me);
    state.setPageProps({});
    const answers = watchAnswers(service.apiBase);
    mount(ProfilePage);
    expect(one("loading-mark")).not.toBeNull();
    dispose!();
    state.setPageProps({ username: "ghost" });
    mount(ProfilePage);
    await answers.handledAt("users/info/ghost");
    // The nameless page asked nothing: the ghost's request is the only one.
    expect(service.seen.map((r) => r.path)).toEqual(["users/info/ghost"]);
    expect(one("profile")).toBeNull();
    expect(one("loading-mark")).not.toBeNull();
  });

  it("uploads a chosen banner unchanged, shows the new picture at once, and says so when an upload fails", async () => {
    serve((req) => (req.path === "events/presense" ? { json: [] } : undefined));
    service.routes.set("GET /media/userbanner/demo", () => ({ raw: "new picture" }));
    // Node's fetch never finishes a multipart body built from jsdom's File,
    // so the uploads are answered here; the real app's upload is covered end to end.
    const uploads: Array<{ url: string; init: RequestInit }> = [];
    const realFetch = globalThis.fetch;
    const fetchSpy = vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
      const url = String(input);
      if (!url.includes("media/a/upload/")) return realFetch(input, init);
      uploads.push({ url, init: init! });
      return new Response("{}", { status: uploads.length === 1 ? 201 : 500 });
    });
    URL.createObjectURL = vi.fn(() => "blob:new-banner");
    URL.revokeObjectURL = vi.fn();
    onTestFinished(() => {
      delete (URL as { createObjectURL?: unknown }).createObjectURL;
      delete (URL as { revokeObjectURL?: unknown }).revokeObjectURL;
    });
    state.setUserInfo(me);
    state.setPageProps({ username: "demo" });
    mount(ProfilePage);
    const input = one("banner-input") as HTMLInputElement;
    const choose = (file: File | undefined) => {
      Object.defineProperty(input, "files", { configurable: true, value: file ? [file] : [] });
      input.dispatchEvent(new Event("change"));
    };
    choose(undefined); // the dialog was cancelled
    const banner = new File(["BANNER-BYTES"], "wide.jpg", { type: "image/jpeg" });
    choose(banner);
    await until(() => uploads.length === 1, "the upload");
    expect(uploads[0].url).toBe(`${service.apiBase}media/a/upload/banner`);
    expect(uploads[0].init.method).toBe("POST");
    const form = uploads[0].init.body as FormData;
    expect([...form.keys()]).toEqual(["upload"]);
    const sent = form.get("upload") as File;
    expect([sent.name, sent.type, sent.size]).toEqual(["wide.jpg", "image/jpeg", banner.size]);
    // the client leaves the multipart type with its boundary to fetch
    expect((uploads[0].init.headers as Record<string, string>)["Content-Type"]).toBeUndefined();
    // a fresh load of the same address, past the caches
    await vi.waitFor(() =>
      expect(fetchSpy).toHaveBeenCalledWith(`${service.origin}/media/userbanner/demo`, { cache: "reload" }),
    );
    await vi.waitFor(() => expect(container.querySelector(".profile-banner img")!.getAttribute("src")).toBe("blob:new-banner"));
    expect(one("upload-error")).toBeNull();
    choose(banner);
    await vi.waitFor(() => expect(one("upload-error")!.textContent).toBe("Не удалось загрузить баннер"));
    expect(uploads).toHaveLength(2);
  });
});
