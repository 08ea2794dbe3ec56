import { createSignal, For, onCleanup, onMount, Show, type JSX } from "solid-js";
import { Icon } from "./Icon";
import { LoadingMark } from "./LoadingMark";
import { logError, logInfo } from "./log";
import { checkUpdate, downloadAndInstall, type DownloadEvent } from "./updater";

export const STEP_FOUND = "Найдено обновление";
export const STEP_DOWNLOADING = "Загрузка обновления";
export const STEP_DOWNLOADED = "Обновление загружено";
export const STEP_INSTALLING = "Установка обновления";
export const UPDATE_FAILED_TEXT = "Не удалось установить обновление";
export const BACK_TO_APP_TEXT = "Вернуться в приложение";

/**
 * Wraps the application below the title bar. Once per start it asks for an
 * update; while one is installed, only its progress is shown. The check runs
 * alongside the application, which stays usable until an update is found.
 */
export function UpdateGate(props: { children: JSX.Element }) {
  const [updating, setUpdating] = createSignal(false);
  const [current, setCurrent] = createSignal("");
  const [finished, setFinished] = createSignal<string[]>([]);
  const [failed, setFailed] = createSignal(false);

  onMount(() => {
    let alive = true;
    onCleanup(() => {
      alive = false;
    });
    const onEvent = (e: DownloadEvent) => {
      if (!alive) return;
      if (e.event === "Started") {
        setFinished((f) => [...f, STEP_FOUND]);
        setCurrent(STEP_DOWNLOADING);
      } else if (e.event === "Progress") {
        // Listed once, at the end.
        setFinished((f) => [...f.filter((s) => s !== STEP_DOWNLOADING), STEP_DOWNLOADING]);
        setCurrent(STEP_DOWNLOADED);
      } else if (e.event === "Finished") {
        setFinished((f) => [...f, STEP_DOWNLOADED]);
        setCurrent(STEP_INSTALLING);
      }
    };
    void (async () => {
      let update;
      try {
        update = await checkUpdate();
      } catch (err) {
        logError("the update check failed", err);
        return;
      }
      if (!update || !alive) return;
      setUpdating(true);
      setCurrent(STEP_FOUND);
      logInfo("update found", `${update.version} (${update.date ?? "no date"}): ${update.body ?? ""}`);
      try {
        await downloadAndInstall(update, onEvent);
        // The host has started the new version and ends this one.
      } catch (err) {
        logError("installing the update failed", err);
        if (alive) setFailed(true);
      }
    })();
  });

  return (
    <Show when={updating()} fallback={props.children}>
      <div class="update-screen" data-testid="update-screen">
        <img class="update-logo" src="/icon.svg" alt="" draggable={false} />
        <Show
          when={!failed()}
          fallback={
            <div class="update-failed">
              <div class="update-row" data-testid="update-failed">
                {UPDATE_FAILED_TEXT}
              </div>
              <button class="update-back" data-testid="update-back" onClick={() => setUpdating(false)}>
                {BACK_TO_APP_TEXT}
              </button>
            </div>
          }
        >
          <div class="update-steps">
            <div class="update-row update-current" data-testid="update-current">
              <LoadingMark />
              <span>{current()}...</span>
            </div>
            <For each={finished()}>
              {(step) => (
                <div class="update-row update-done" data-testid="update-done">
                  <Icon name="check" class="update-check" />
                  <span>{step}</span>
                </div>
              )}
            </For>
          </div>
        </Show>
      </div>
    </Show>
  );
}
