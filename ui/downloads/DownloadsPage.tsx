import { batch, createSignal, For, onCleanup, onMount, Show } from "solid-js";
import { logError } from "../core/log";
import {
  type DownloadItem,
  formatBytes,
  listDownloads,
  mergeDownload,
  offlineTitle,
  onDownloadChange,
  pauseDownload,
  removeDownload,
  resumeDownload,
  shareText,
  stateText,
} from "../core/offline";
import { currentAnime, setCurrentAnime, setPage, setPageProps } from "../core/state";
import { downloadNextEpisode } from "../core/preferences";

/** Every download with its progress and buttons; the disk space they take in total. */
export function DownloadsPage() {
  const [items, setItems] = createSignal<DownloadItem[]>([]);
  const [loaded, setLoaded] = createSignal(false);
  const [nextEpisode, setNextEpisode] = createSignal(downloadNextEpisode.read());
  let open = true;
  onCleanup(() => (open = false));

  const unlisten = onDownloadChange((update) => setItems((list) => mergeDownload(list, update)));
  onCleanup(unlisten);
  onMount(() => {
    listDownloads().then(
      (answer) => {
        if (!open) return;
        // Events that came meanwhile are newer than the list.
        setItems((seen) => answer.items.map((i) => seen.find((s) => s.id === i.id) ?? i));
        setLoaded(true);
      },
      (error) => {
        logError("listing the downloads failed", error);
        if (open) setLoaded(true);
      },
    );
  });

  const used = () => items().reduce((sum, i) => sum + (Number(i.bytes) || 0), 0);
  const act = (what: string, run: () => Promise<unknown>) => () =>
    run().catch((error) => logError(`${what} failed`, error));
  const watch = (item: DownloadItem) => {
    const titleId = Number(item.meta.titleId);
    const episode = Number(item.meta.episode);
    batch(() => {
      // The player plays the title in the common state; the service's record
      // stays when it is that title, else the download's own record stands in.
      if (Number(currentAnime()?.id) !== titleId) setCurrentAnime(offlineTitle(item));
      setPageProps({ id: titleId, watch_save: { animeId: titleId, episode, time: 0 } });
      setPage("player");
    });
  };
  const toggleNext = () => {
    const on = !nextEpisode();
    if (downloadNextEpisode.write(on)) setNextEpisode(on);
  };

  return (
    <div class="page downloads-page" data-page="downloads" data-testid="downloads-page">
      <header class="downloads-header">
        <h1>Загрузки</h1>
        <div class="downloads-used" data-testid="downloads-used">{`Занято на диске: ${formatBytes(used())}`}</div>
        <label class="downloads-next">
          <input type="checkbox" data-testid="downloads-next-episode" checked={nextEpisode()} onChange={toggleNext} />
          Скачивать следующую серию
        </label>
      </header>
      <Show when={loaded() && items().length === 0}>
        <div class="downloads-empty" data-testid="downloads-empty">
          Скачанных серий нет. Нажмите «Скачать» у серии на странице тайтла.
        </div>
      </Show>
      <div class="downloads-list">
        <For each={items()}>
          {(item) => (
            <div class="download-row" data-testid="download-row" data-id={item.id} data-state={item.state}>
              <div class="download-text">
                <div class="download-title" data-testid="download-title">
                  {item.meta.title ?? "???"}
                </div>
                <div class="download-details" data-testid="download-details">
                  {`${item.meta.episode ?? "?"} эпизод · ${item.meta.translation ?? ""} · ${item.meta.quality ?? "?"}p · ${formatBytes(item.bytes)}`}
                </div>
                <div class="download-progress">
                  <div class="download-bar" style={{ width: shareText(item.share).replace(" ", "") }} />
                </div>
                <div class="download-state" data-testid="download-state">
                  {`${shareText(item.share)} · ${stateText(item)}`}
                </div>
              </div>
              <div class="download-actions">
                <Show when={item.state === "downloading" || item.state === "queued"}>
                  <button data-testid="download-pause" onClick={act("pausing", () => pauseDownload(item.id))}>
                    Пауза
                  </button>
                </Show>
                <Show when={item.state === "paused" || item.state === "failed"}>
                  <button data-testid="download-resume" onClick={act("resuming", () => resumeDownload(item.id))}>
                    Продолжить
                  </button>
                </Show>
                <Show when={item.state === "done"}>
                  <button class="download-watch" data-testid="download-watch" onClick={() => watch(item)}>
                    Смотреть
                  </button>
                </Show>
                <button data-testid="download-remove" onClick={act("removing", () => removeDownload(item.id))}>
                  Удалить
                </button>
              </div>
            </div>
          )}
        </For>
      </div>
    </div>
  );
}
