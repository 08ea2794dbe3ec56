import { createComponent } from "solid-js";
import { render } from "solid-js/web";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { pages } from "../pages";
import { flush, installFakeHost, removeFakeHost, until, type FakeHost } from "../testing/fakeHost";
import { Root } from "./Root";
import { resetChannelSessionForTests } from "./startup";
import * as s from "./state";
import {
  BACK_TO_APP_TEXT,
  STEP_DOWNLOADED,
  STEP_DOWNLOADING,
  STEP_FOUND,
  STEP_INSTALLING,
  UPDATE_FAILED_TEXT,
  UpdateGate,
} from "./UpdateGate";
import { UPDATER_PROGRESS_EVENT } from "./updater";

const UPDATE = {
  rid: 3,
  available: true,
  currentVersion: "0.5.8",
  version: "0.5.9",
  date: "2026-12-01T12:00:00Z",
  body: "Исправления",
  rawJson: {},
};

let fake: FakeHost;
let container: HTMLDivElement;
let dispose: (() => void) | undefined;

const q = (sel: string) => container.querySelector(sel) as HTMLElement | null;
const child = () => q("[data-testid=child]");
const screen = () => q("[data-testid=update-screen]");
/** The rows from the top: the current step first, then the finished ones. */
const rows = () =>
  [...container.querySelectorAll("[data-testid=update-current], [data-testid=update-done]")].map((r) =>
    r.textContent!.replace(/^check/, "").trim(),
  );

function mountGate() {
  dispose = render(
    () =>
      createComponent(UpdateGate, {
        get children() {
          const d = document.createElement("div");
          d.dataset.testid = "child";
          return d;
        },
      }),
    container,
  );
}

/** An install that waits until the test settles it. */
function holdInstall() {
  let settle!: { resolve: (v: unknown) => void; reject: (e: unknown) => void };
  fake.handlers.set(
    "updater_download_and_install",
    () => new Promise((resolve, reject) => (settle = { resolve, reject })),
  );
  return () => settle;
}

const progress = (event: string, data: object = {}, rid = UPDATE.rid) =>
  fake.emit(UPDATER_PROGRESS_EVENT, { rid, event, data });

beforeEach(() => {
  fake = installFakeHost();
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
  container = document.createElement("div");
  document.body.appendChild(container);
});

afterEach(() => {
  dispose?.();
  dispose = undefined;
  container.remove();
  removeFakeHost();
});

describe("update gate", () => {
  it.each([
    ["no update", () => null],
    ["a failed check", () => Promise.reject(new Error("the update server answered with status 500"))],
  ])("keeps showing the application after %s", async (_name, answer) => {
    fake.handlers.set("updater_check", answer);
    mountGate();
    expect(child()).not.toBeNull();
    await flush(10);
    expect(child()).not.toBeNull();
    expect(screen()).toBeNull();
    expect(fake.callsOf("updater_check")).toHaveLength(1);
    expect(fake.callsOf("updater_download_and_install")).toHaveLength(0);
  });

  it("replaces the application with the steps as the download goes on", async () => {
    fake.handlers.set("updater_check", () => UPDATE);
    const settle = holdInstall();
    mountGate();
    await until(() => screen() !== null, "the update screen");
    expect(child()).toBeNull();
    expect(rows()).toEqual([`${STEP_FOUND}...`]);
    expect(fake.callsOf("updater_download_and_install")[0].args).toEqual({ rid: 3 });
    expect(console.info).toHaveBeenCalledWith(expect.stringContaining("0.5.9"));

    progress("Started", { contentLength: 300 });
    expect(rows()).toEqual([`${STEP_DOWNLOADING}...`, STEP_FOUND]);
    progress("Progress", { chunkLength: 100 }, 99); // another download's event
    expect(rows()).toEqual([`${STEP_DOWNLOADING}...`, STEP_FOUND]);
    for (let i = 0; i < 3; i++) progress("Progress", { chunkLength: 100 });
    expect(rows()).toEqual([`${STEP_DOWNLOADED}...`, STEP_FOUND, STEP_DOWNLOADING]);
    progress("Finished");
    expect(rows()).toEqual([`${STEP_INSTALLING}...`, STEP_FOUND, STEP_DOWNLOADING, STEP_DOWNLOADED]);
    expect(q("[data-testid=update-current] [data-testid=loading-mark]")).not.toBeNull();

    settle().resolve(null);
    await flush(10);
    expect(fake.listenerCount(UPDATER_PROGRESS_EVENT)).toBe(0);
    expect(child()).toBeNull();
  });

  it("after a failed install shows one line and a way back to the application", async () => {
    fake.handlers.set("updater_check", () => UPDATE);
    const settle = holdInstall();
    mountGate();
    await until(() => screen() !== null, "the update screen");
    progress("Started");
    settle().reject(new Error("Подпись обновления не сходится с загруженным файлом"));
    await until(() => q("[data-testid=update-failed]") !== null, "the failure line");
    expect(q("[data-testid=update-failed]")!.textContent).toBe(UPDATE_FAILED_TEXT);
    expect(rows()).toEqual([]);
    expect(console.error).toHaveBeenCalledWith(expect.stringContaining("Подпись обновления не сходится"));
    const back = q("[data-testid=update-back]")!;
    expect(back.textContent).toBe(BACK_TO_APP_TEXT);
    back.click();
    expect(screen()).toBeNull();
    expect(child()).not.toBeNull();
  });

  it("a check answered after the gate is gone changes nothing", async () => {
    let answer!: (v: unknown) => void;
    fake.handlers.set("updater_check", () => new Promise((r) => (answer = r)));
    mountGate();
    await flush();
    dispose!();
    dispose = undefined;
    answer(UPDATE);
    await flush(10);
    expect(fake.callsOf("updater_download_and_install")).toHaveLength(0);
  });

  it("keeps the title bar above the update screen", async () => {
    s.resetState();
    resetChannelSessionForTests();
    localStorage.clear();
    fake.handlers.set("updater_check", () => UPDATE);
    holdInstall();
    dispose = render(() => createComponent(Root, { pages }), container);
    await until(() => screen() !== null, "the update screen");
    expect(q("[data-testid=titlebar]")).not.toBeNull();
    expect(q("[data-testid=signin]")).toBeNull();
  });
});
