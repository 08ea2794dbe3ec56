import { createEffect, createMemo, createSignal, For, on, onCleanup, Show, untrack } from "solid-js";
import type { Episode, SaveRecord, Title } from "../core/api-types";
import { config, openInBrowser } from "../core/host";
import { LoadingMark } from "../core/LoadingMark";
import { logError } from "../core/log";
import { proxiedPosterUrl } from "../core/media";
import { warmDecoders } from "../core/decoderWarmup";
import { prefetchPlayback } from "../core/prefetch";
import { downloadEpisode } from "../core/offline";
import { currentAnime, internetInfo, pageProps, setCurrentAnime, setPage, setPageProps } from "../core/state";
import { BLACK, darkenColor, imageAverageColor } from "./color";
import { formatTime } from "../core/time";
import { genreLine, seasonPart } from "./format";
import { stripMarkup } from "./markup";
import { isRestrictedRegion } from "./region";
import { fetchEpisodes, fetchLatestSave, fetchTitlesByIds } from "./service";
import { findCachedTitle, storeCachedTitle } from "./titleCache";

export const REGION_NOTICE = "Данное аниме недоступно для просмотра в России и странах СНГ";

/** The wanted title id from the page properties, or undefined when missing, 0 or not a number. */
function wantedId(): number | undefined {
  const raw: unknown = pageProps()?.id;
  if (raw === undefined || raw === null || raw === "") return undefined;
  const id = Number(raw);
  return Number.isFinite(id) && id !== 0 ? id : undefined;
}

function watchLabel(save: SaveRecord | undefined): string {
  if (!save) return "Смотреть";
  return `${save.episode?.number} эп. (${formatTime(save.time)})`;
}

// The Russian name; a title that lacks one shows the first other name it carries.
function displayName(anime: Title): string {
  const names = anime.titles ?? {};
  if (typeof names.russian === "string" && names.russian !== "") return names.russian;
  const other = Object.values(names).find((name): name is string => typeof name === "string" && name !== "");
  return other ?? "";
}

function titleNumber(anime: Title): number {
  const id = Number(anime.id);
  return Number.isFinite(id) ? id : 0;
}

export function TitlePage() {
  let open = true;
  onCleanup(() => (open = false));

  const [color, setColor] = createSignal(BLACK);
  const [episodes, setEpisodes] = createSignal<Episode[]>([]);
  const [episodesLoading, setEpisodesLoading] = createSignal(false);
  const [save, setSave] = createSignal<SaveRecord | undefined>(undefined);
  const [fullView, setFullView] = createSignal(false);

  // The page shows `currentAnime` only while it is the title the page
  // properties name, so a title left over from elsewhere never stands in
  // for the one being opened.
  const anime = createMemo(() => {
    const current = currentAnime();
    const id = wantedId();
    if (!current) return undefined;
    return id === undefined || Number(current.id) === id ? current : undefined;
  });

  // Loading the title, each time the page properties change.
  createEffect(
    on(pageProps, () => {
      const id = wantedId();
      if (id === undefined) return;
      const current = untrack(currentAnime);
      if (current && Number(current.id) === id) return;
      const rawId = untrack(pageProps)?.id as number | string;
      // An answer may change the page only while it is open and still asks for this title.
      const stillWanted = () => open && untrack(wantedId) === id;
      let fresh = false;
      void findCachedTitle(id).then((cached) => {
        if (cached && !fresh && stillWanted()) setCurrentAnime(cached);
      });
      fetchTitlesByIds([rawId]).then(
        (titles) => {
          const title = titles[0];
          if (!title) return;
          // An answer about another title counts as a failed load: the
          // cached copy, if any, stays on screen.
          if (Number(title.id) !== id) {
            logError(`loading title ${id} failed`, "the service answered with another title");
            return;
          }
          void storeCachedTitle(title); // the cache keeps the freshest copy even when it is no longer shown
          if (!stillWanted()) return;
          fresh = true;
          setCurrentAnime(title);
        },
        (error) => logError(`loading title ${id} failed`, error),
      );
    }),
  );

  // The episode list follows every change of the shown record.
  let episodesRequest = 0;
  createEffect(
    on(anime, (title, previous) => {
      if (!title) return;
      if (!previous || Number(previous.id) !== Number(title.id)) setEpisodes([]);
      const request = ++episodesRequest;
      setEpisodesLoading(true);
      fetchEpisodes(title.id)
        .then(
          (list) => {
            if (!open || request !== episodesRequest) return;
            setEpisodes(list);
            // An episode may be pressed next: its decoders load meanwhile.
            if (list.length > 0) warmDecoders();
          },
          (error) => logError(`loading the episodes of title ${title.id} failed`, error),
        )
        .finally(() => {
          if (open && request === episodesRequest) setEpisodesLoading(false);
        });
    }),
  );

  // The watch button's save follows the shown title's id.
  createEffect(
    on(
      () => anime()?.id,
      (id) => {
        setSave(undefined);
        if (id === undefined) return;
        fetchLatestSave(id).then(
          (latest) => {
            if (open && anime()?.id === id) setSave(latest);
          },
          () => undefined, // no save: the button reads "Смотреть"
        );
      },
    ),
  );

  // A fresh copy of the same title keeps its tint: only a new poster address is sampled again.
  const posterUrl = createMemo(() => {
    const poster: unknown = anime()?.poster;
    return typeof poster === "string" && poster !== "" ? proxiedPosterUrl(poster) : "";
  });

  // The tint follows the poster; it is read once the picture has loaded.
  const samplePoster = (image: HTMLImageElement) => {
    createEffect(
      on(posterUrl, (url) => {
        setColor(BLACK);
        if (!url) return;
        const measure = () => {
          if (open && posterUrl() === url) setColor(imageAverageColor(image));
        };
        if (image.complete && image.naturalWidth > 0) {
          measure();
          return;
        }
        const onLoad = () => measure();
        const onError = () => logError("the poster could not be loaded; the page stays untinted");
        image.addEventListener("load", onLoad, { once: true });
        image.addEventListener("error", onError, { once: true });
        onCleanup(() => {
          image.removeEventListener("load", onLoad);
          image.removeEventListener("error", onError);
        });
      }),
    );
  };

  const watch = () => {
    const title = anime();
    if (!title) return;
    const latest = save();
    const watchSave = latest
      ? {
          animeId: latest.episode.anime_id,
          episode: latest.episode.number,
          time: latest.time,
          // The player opens the next episode when this one was watched to its end.
          ...(Number(latest.duration) > 0 ? { duration: Number(latest.duration) } : {}),
        }
      : undefined;
    setPageProps({ id: titleNumber(title), ...(watchSave ? { watch_save: watchSave } : {}) });
    performance.mark("velmora:press");
    prefetchPlayback(title.id, watchSave);
    setPage("player");
  };

  const playEpisode = (title: Title, episode: Episode) => {
    const watchSave = { animeId: title.id, episode: episode.number, time: 0 };
    setPageProps({ id: titleNumber(title), watch_save: watchSave });
    performance.mark("velmora:press");
    prefetchPlayback(title.id, watchSave);
    setPage("player");
  };

  const openOnSite = (title: Title) => {
    openInBrowser(`${config().shortSiteUrl}/anime/${encodeURIComponent(String(title.id))}`).catch((error) =>
      logError("opening the title on the site failed", error),
    );
  };

  return (
    <div
      class="page catalog-page title-page"
      data-page="anime"
      data-testid="title-page"
      data-tint={color()}
      style={{ background: `linear-gradient(to bottom, ${darkenColor(color(), 30)} 36%, #171717)` }}
    >
      <Show
        when={anime()}
        fallback={
          <div class="title-page-loading" data-testid="title-page-loading">
            <LoadingMark size={77} color="#aaa" />
          </div>
        }
      >
        {(title) => (
          <>
            <header
              class="title-header"
              data-testid="title-header"
              style={{
                background: `linear-gradient(to bottom, ${darkenColor(color(), 30)}, ${darkenColor(color(), 33)})`,
              }}
            >
              <img
                class="title-poster"
                data-testid="title-poster"
                crossOrigin="anonymous"
                src={posterUrl()}
                alt=""
                draggable={false}
                ref={samplePoster}
                role="button"
                tabIndex={0}
                aria-label="Постер целиком"
                onClick={() => setFullView((on) => !on)}
              />
              <div class="title-details">
                <div class="title-tags">
                  <span class="title-tag title-tag-outline" data-testid="title-quality">
                    {title().uhd === true ? "4K" : "HD"}
                  </span>
                  <span class="title-tag" data-testid="title-genres">
                    {genreLine(title().genres)}
                  </span>
                  <span class="title-tag" data-testid="title-season">
                    {seasonPart(title().season)}
                  </span>
                </div>
                <h1 class="title-name" data-testid="title-name">
                  {displayName(title())}
                </h1>
                <p class="title-description" data-testid="title-description">
                  {title().description ? stripMarkup(title().description) : "Нет описания"}
                </p>
                <div class="title-actions">
                  <Show
                    when={!(title().banned === true && isRestrictedRegion(internetInfo()?.country))}
                    fallback={
                      <span class="title-region-notice" data-testid="title-region-notice">
                        {REGION_NOTICE}
                      </span>
                    }
                  >
                    <button class="title-watch" data-testid="title-watch" onClick={watch}>
                      {watchLabel(save())}
                    </button>
                    <button class="title-site" data-testid="title-site" onClick={() => openOnSite(title())}>
                      Открыть на сайте
                    </button>
                  </Show>
                </div>
              </div>
            </header>
            <section class="title-episodes" data-testid="title-episodes">
              <Show
                when={!episodesLoading()}
                fallback={
                  <div class="title-episodes-loading" data-testid="title-episodes-loading">
                    <LoadingMark size={44} color="#888" />
                  </div>
                }
              >
                <For each={episodes()}>
                  {(episode, index) => (
                    <div
                      class="title-episode"
                      data-testid="title-episode"
                      onClick={() => playEpisode(title(), episode)}
                    >
                      {/* The keyboard's way in; the download button beside it is a control of its own. */}
                      <button type="button" class="title-episode-open">
                        <span class="title-episode-index">{index() + 1}</span>
                        <div class="title-episode-text">
                          <div class="title-episode-number">{`${episode.number} эпизод`}</div>
                          <div class="title-episode-translations">
                            {`${Array.isArray(episode.translations) ? episode.translations.length : 0} озвучек`}
                          </div>
                        </div>
                      </button>
                      <DownloadEpisodeButton title={title()} episode={episode} />
                    </div>
                  )}
                </For>
              </Show>
            </section>
            <Show when={fullView()}>
              <div
                class="title-full-view"
                data-testid="title-full-view"
                role="button"
                tabIndex={0}
                aria-label="Закрыть постер"
                onClick={() => setFullView(false)}
              >
                <img src={posterUrl()} alt="" draggable={false} />
              </div>
            </Show>
          </>
        )}
      </Show>
    </div>
  );
}

/** "Скачать" on an episode row: the episode in the player's translation, at the download quality. */
function DownloadEpisodeButton(props: { title: Title; episode: Episode }) {
  const [text, setText] = createSignal("Скачать");
  const [busy, setBusy] = createSignal(false);
  const press = (e: MouseEvent) => {
    e.stopPropagation();
    if (busy()) return;
    setBusy(true);
    setText("…");
    downloadEpisode(props.title, props.episode).then(
      () => setText("В загрузках"),
      (error) => {
        logError(`downloading episode ${props.episode.number} failed`, error);
        setText(error instanceof Error && error.message ? error.message : "Не удалось скачать");
        setBusy(false);
      },
    );
  };
  return (
    <button class="title-episode-download" data-testid="title-episode-download" disabled={busy()} onClick={press}>
      {text()}
    </button>
  );
}
