// The panel's two lists: the title's episodes and the current episode's
// translations, each with the quality tags of the title's uploads.
import { createMemo, createSignal, For, Show } from "solid-js";
import type { Episode, Translation } from "../../core/api-types";
import { logError } from "../../core/log";
import {
  currentAnime,
  currentEpisode,
  currentEpisodes,
  currentTranslation,
  setCurrentEpisode,
  setCurrentTranslation,
} from "../../core/state";
import { downloadEpisode } from "../../core/offline";
import { setTitleTranslation } from "../../core/preferences";
import { orderTranslations } from "../teams";
import { episodeTags, translationTags, useUploads, type QualityTag } from "./uploads";

function Tags(props: { tags: QualityTag[]; testid: string }) {
  return (
    <For each={props.tags}>
      {(tag) => (
        <span class="panel-tag" data-testid={props.testid} style={{ background: tag.color }}>
          {tag.text}
        </span>
      )}
    </For>
  );
}

/** "Скачать" inside an episode row (the row itself is a button, so this is a pressable span). */
function DownloadMark(props: { episode: Episode }) {
  const [text, setText] = createSignal("Скачать");
  const press = (e: Event) => {
    e.stopPropagation();
    const title = currentAnime();
    if (!title || text() !== "Скачать") return;
    setText("…");
    downloadEpisode(title, props.episode).then(
      () => setText("В загрузках"),
      (error) => {
        logError(`downloading episode ${props.episode.number} failed`, error);
        setText(error instanceof Error && error.message ? error.message : "Не удалось скачать");
      },
    );
  };
  return (
    <span class="panel-download" role="button" data-testid="episode-download" onClick={press}>
      {text()}
    </span>
  );
}

function Chosen() {
  return <span class="panel-chosen">Выбрано</span>;
}

export function EpisodeList() {
  const uploads = useUploads();
  const episodes = () => (Array.isArray(currentEpisodes()) ? currentEpisodes()! : []);
  const isCurrent = (e: Episode) => currentEpisode() !== undefined && currentEpisode()!.ID === e.ID;
  return (
    <div class="panel-list" data-testid="episode-list">
      <For each={episodes()}>
        {(episode, index) => (
          <button
            type="button"
            class="panel-list-row"
            classList={{ selected: isCurrent(episode) }}
            data-testid="episode-row"
            data-selected={isCurrent(episode) ? "true" : undefined}
            onClick={() => setCurrentEpisode(episode)}
          >
            <span class="panel-index">{index() + 1}</span>
            <span class="panel-picture">
              <Show when={typeof episode.picture === "string" && episode.picture !== ""}>
                <img src={episode.picture} alt="" loading="lazy" />
              </Show>
              <span class="panel-picture-tags">
                <Tags tags={episodeTags(uploads(), episode, currentTranslation()?.title)} testid="episode-tag" />
              </span>
            </span>
            <span class="panel-list-text">
              <span class="panel-list-title">{episode.number} эпизод</span>
              <span class="panel-list-sub">{episode.season} сезон</span>
            </span>
            <DownloadMark episode={episode} />
            <Show when={isCurrent(episode)}>
              <Chosen />
            </Show>
          </button>
        )}
      </For>
    </div>
  );
}

export function TranslationList() {
  const uploads = useUploads();
  // Worked out again whenever the current episode or translation changes.
  const ordered = createMemo(() => {
    currentTranslation();
    const list = currentEpisode()?.translations;
    if (!Array.isArray(list)) return [];
    return orderTranslations(
      list.map((t) => t?.translation).filter((t): t is Translation => !!t && typeof t.title === "string"),
    );
  });
  const isCurrent = (t: Translation) => currentTranslation()?.title === t.title;
  const choose = (t: Translation) => {
    setCurrentTranslation(t);
    const id = currentAnime()?.id;
    if (id === undefined || id === null) return;
    try {
      setTitleTranslation(id, t.title);
    } catch (err) {
      logError("storing the title's translation failed", err);
    }
  };
  return (
    <div class="panel-list" data-testid="translation-list">
      <For each={ordered()}>
        {(translation) => (
          <button
            type="button"
            class="panel-list-row"
            classList={{ selected: isCurrent(translation) }}
            data-testid="translation-row"
            data-selected={isCurrent(translation) ? "true" : undefined}
            onClick={() => choose(translation)}
          >
            <span class="panel-list-text">
              <span class="panel-list-title">
                <span data-testid="translation-title">{translation.title}</span>
                <Tags tags={translationTags(uploads(), translation.title)} testid="translation-tag" />
              </span>
              <span class="panel-list-sub">{translation.note === "subtitles" ? "Субтитры" : "Озвучка"}</span>
            </span>
            <Show when={isCurrent(translation)}>
              <Chosen />
            </Show>
          </button>
        )}
      </For>
    </div>
  );
}
