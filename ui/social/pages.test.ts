import { createComponent, type Component } from "solid-js";
import { render } from "solid-js/web";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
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
  // user4's record has no level
  const twelve = friends(12).map((u, i) => (i === 3 ? ({ id: u.id, username: u.username } as User) : u));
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
      if (req.method === "DELETE" && req.path === "users/friends/userr2") return { status: 200 };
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
    expect(one("user-level-tag", rows[3])).toBeNull();
    expect(rows[3].textContent).not.toContain("уровень");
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

  it("shows five received requests; accepting or declining goes through the mark to its result, which stays and is inert", async () => {
    mount(FriendsPage);
    await vi.waitFor(() => expect(rowNames(requestsColumn())).toEqual(["userr0", "userr1", "userr2", "userr3", "userr4"]));
    const row = (n: number) => all("user-row", requestsColumn())[n];
    expect(one("user-level-tag", row(0))!.textContent).toBe("7 уровень");
    expect(one("decline-request", row(0))!.textContent).toBe("Отклонить");
    await vi.waitFor(() => expect(friendsRequests()).toEqual(["0"]));
    one("accept-request", row(0))!.click();
    await vi.waitFor(() => expect(one("loading-mark", row(0))).not.toBeNull());
    expect(one("accept-request", row(0))).toBeNull();
    expect(one("decline-request", row(0))).toBeNull();
    await until(() => release !== undefined, "the accept request");
    release!();
    await vi.waitFor(() => expect(one("request-outcome", row(0))!.textContent).toBe("Заявка принята"));
    // the friend list shows its page again, with the new count
    await vi.waitFor(() => expect(friendsRequests()).toEqual(["0", "0"]));
    one("request-outcome", row(0))!.click();
    one("accept-request", row(1))!.click();
    await vi.waitFor(() => expect(one("request-outcome", row(1))!.textContent).toBe("Ошибка"));
    one("decline-request", row(2))!.click();
    await vi.waitFor(() => expect(one("request-outcome", row(2))!.textContent).toBe("Заявка отклонена"));
    expect(service.seen.filter((r) => r.method !== "GET").map((r) => `${r.method} ${r.path}`)).toEqual([
      "PUT users/friends/requests/userr0",
      "PUT users/friends/requests/userr1",
      "DELETE users/friends/userr2",
    ]);

    // the columns drawn again (a search typed and cleared) keep every answer
    const input = one("user-search-input") as HTMLInputElement;
    for (const text of ["a", ""]) {
      input.value = text;
      input.dispatchEvent(new InputEvent("input", { bubbles: true }));
    }
    expect(all("request-outcome", requestsColumn()).map((o) => o.textContent)).toEqual(["Заявка принята", "Ошибка", "Заявка отклонена"]);
    expect(one("accept-request", row(0))).toBeNull();
    expect(one("accept-request", row(3))!.textContent).toBe("Принять");

    // the buttons never open the profile; the rest of the row does
    expect(state.currentPageLoading()).toBe("index");
    (row(0).querySelector(".user-row-name") as HTMLElement).click();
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

  it("withdraws a sent request through the loading mark, and asks before removing a friend (\"Отмена\" and Escape keep them)", async () => {
    const statuses: Record<string, string> = { aoi: "sended", ren: "friend" };
    const held = gate();
    serve((req) => {
      const name = req.path.split("/").pop()!;
      if (req.path.startsWith("users/info/")) return { json: { id: `u-${name}`, username: name, level: 2 } };
      if (req.path === "events/presense") return { json: [] };
      if (req.path.startsWith("users/friends/status/")) return { raw: statuses[name] };
      if (req.method === "DELETE" && req.path.startsWith("users/friends/")) return { status: 200, wait: name === "aoi" ? held.promise : undefined };
      return undefined;
    });
    const deletes = () => service.seen.filter((r) => r.method === "DELETE").map((r) => r.path);
    state.setUserInfo(me);
    state.setPageProps({ username: "aoi" });
    mount(ProfilePage);
    await vi.waitFor(() => expect(one("friend-status")!.textContent).toBe("Отменить заявку"));
    one("friend-status")!.click();
    await vi.waitFor(() => expect(one("loading-mark")).not.toBeNull());
    expect(one("friend-status")).toBeNull();
    await until(() => deletes().length === 1, "the withdrawal");
    held.open();
    await vi.waitFor(() => expect(one("friend-status")!.textContent).toBe("Добавить в друзья"));
    expect(deletes()).toEqual(["users/friends/aoi"]);
    dispose!();

    state.setPageProps({ username: "ren" });
    mount(ProfilePage);
    await vi.waitFor(() => expect(one("friend-status")!.textContent).toBe("Удалить из друзей"));
    const question = () => document.querySelector<HTMLElement>("[data-testid=remove-friend-dialog]");
    const part = (id: string) => document.querySelector<HTMLElement>(`[data-testid=remove-friend-${id}]`)!;
    one("friend-status")!.click();
    expect(part("dialog-text").textContent).toBe("Удалить ren из друзей?");
    expect([part("accept").textContent, part("cancel").textContent]).toEqual(["Удалить", "Отмена"]);
    expect(document.activeElement).toBe(part("cancel"));
    part("cancel").click();
    expect(question()).toBeNull();
    one("friend-status")!.click();
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(question()).toBeNull();
    expect(one("friend-status")!.textContent).toBe("Удалить из друзей");
    one("friend-status")!.click();
    part("accept").click();
    expect(question()).toBeNull();
    await vi.waitFor(() => expect(one("friend-status")!.textContent).toBe("Добавить в друзья"));
    expect(deletes()).toEqual(["users/friends/aoi", "users/friends/ren"]);
  });

  it("links the activity to the title when the presence names it, and shows no level line without a level", async () => {
    serve((req) => {
      if (req.path === "users/info/mio") return { json: { id: "u-mio", username: "mio" } };
      if (req.path === "events/presense") {
        return { json: [{ username: "mio", updated_at: now() - 2, anime_id: 7, anime_title: "Клинок", episode: 2, translation: "AniDUB", time: 65 }] };
      }
      return undefined;
    });
    state.setUserInfo(me);
    state.setPageProps({ username: "mio" });
    mount(ProfilePage);
    await vi.waitFor(() => expect(one("activity-link")?.textContent).toBe("смотрит Клинок, 2 серия, AniDUB, 01:05"));
    expect(one("level-card")).toBeNull();
    one("activity-link")!.click();
    expect(state.pageProps()).toEqual({ id: 7 });
    expect(state.currentPageLoading()).toBe("anime");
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

  it("uploads a chosen banner unchanged, loads the picture anew under a fresh query, and says so when an upload fails", async () => {
    serve((req) => (req.path === "events/presense" ? { json: [] } : undefined));
    // Node's fetch never finishes a multipart body built from jsdom's File,
    // so the uploads are answered here; the real app's upload is covered end to end.
    const uploads: Array<{ url: string; init: RequestInit }> = [];
    const realFetch = globalThis.fetch;
    const fetchSpy = vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
      const url = String(input);
      if (!url.includes("media/a/upload/")) return realFetch(input, init);
      uploads.push({ url, init: init! });
      return new Response("{}", { status: uploads.length <= 2 ? 201 : 500 });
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
    // A JPEG by its content (start of image, then a frame header of 4000 × 1000).
    const jpeg = new Uint8Array([0xff, 0xd8, 0xff, 0xc0, 0, 17, 8, 0x03, 0xe8, 0x0f, 0xa0, 3, 1, 2, 3]);
    const banner = new File([jpeg], "Мои фото/отпуск.jpeg", { type: "" });
    choose(banner);
    await until(() => uploads.length === 1, "the upload");
    expect(uploads[0].url).toBe(`${service.apiBase}media/a/upload/banner`);
    expect(uploads[0].init.method).toBe("POST");
    const form = uploads[0].init.body as FormData;
    expect([...form.keys()]).toEqual(["upload"]);
    const sent = form.get("upload") as File;
    // Unchanged, but named and typed after its kind and content, never after the user's file.
    expect([sent.name, sent.type, sent.size]).toEqual(["banner.jpg", "image/jpeg", banner.size]);
    // the client leaves the multipart type with its boundary to fetch
    expect((uploads[0].init.headers as Record<string, string>)["Content-Type"]).toBeUndefined();
    // the image loads the same address again under a fresh query; the picture itself is not fetched
    const shown = () => container.querySelector(".profile-banner img")!.getAttribute("src")!;
    const plain = `${service.origin}/media/userbanner/demo`;
    await vi.waitFor(() => expect(shown()).toMatch(new RegExp(`^${plain}\\?v=`)));
    expect(fetchSpy.mock.calls.map(([url]) => String(url)).filter((url) => url.startsWith(plain))).toEqual([]);
    expect(one("upload-error")).toBeNull();
    const first = shown();
    choose(banner);
    await vi.waitFor(() => expect(shown()).not.toBe(first));
    expect(shown()).toMatch(new RegExp(`^${plain}\\?v=`));
    choose(banner);
    await vi.waitFor(() => expect(one("upload-error")!.textContent).toBe("Не удалось загрузить баннер"));
    expect(uploads).toHaveLength(3);
  });
});
