import { For, Show } from "solid-js";
import type { Title } from "../core/api-types";
import { openTitlePage } from "../core/state";
import { ratingTag } from "./format";
import { gridColumnsForWidth, GRID_GAP_PX, MAX_CARD_WIDTH_PX } from "./layout";
import { stripMarkup } from "./markup";
import { addRecentSearch } from "./recentSearches";

function openTitle(anime: Title): void {
  openTitlePage(Number(anime.id));
}

interface Tag {
  text: string;
  kind: "uhd" | "score" | "rating";
}

function cardTags(anime: Title): Tag[] {
  const tags: Tag[] = [];
  if (anime.uhd === true) tags.push({ text: "4K", kind: "uhd" });
  if (typeof anime.score === "number" && anime.score > 0) tags.push({ text: String(anime.score), kind: "score" });
  const age = ratingTag(anime.rating);
  if (age !== null) tags.push({ text: age, kind: "rating" });
  return tags;
}

/** One title: the picture opens the title page and records a recent search, the text only opens it. */
export function TitleCard(props: { anime: Title }) {
  const name = () => props.anime.titles?.russian ?? "";
  const picture = () => props.anime.horizontal_poster || props.anime.poster;
  const description = () => (props.anime.description ? stripMarkup(props.anime.description) : "");
  return (
    <div class="title-card" data-testid="title-card" data-anime-id={String(props.anime.id)}>
      <div
        class="title-card-image"
        data-testid="title-card-image"
        onClick={() => {
          const anime = props.anime;
          openTitle(anime);
          addRecentSearch(Number(anime.id), anime.titles?.russian ?? "", anime.poster);
        }}
      >
        <Show when={picture()}>
          <img src={picture()} alt="" loading="lazy" draggable={false} />
        </Show>
        <div class="title-card-tags">
          <For each={cardTags(props.anime)}>
            {(tag) => (
              <span class={`title-card-tag title-card-tag-${tag.kind}`} data-testid="title-card-tag">
                {tag.text}
              </span>
            )}
          </For>
        </div>
      </div>
      <div
        class="title-card-info"
        data-testid="title-card-info"
        role="button"
        tabIndex={0}
        onClick={() => openTitle(props.anime)}
      >
        <div class="title-card-name">{name()}</div>
        <div class="title-card-description" classList={{ "title-card-empty": !props.anime.description }}>
          {props.anime.description ? description() : "Нет описания"}
        </div>
      </div>
    </div>
  );
}

// Lists come from the service and from files on disk; an entry that is not a
// record (null, a number) is skipped rather than drawn.
export function isTitleRecord(value: unknown): value is Title {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/** Cards in rows of a width-dependent count, 15 px apart. */
export function TitleGrid(props: { titles: readonly Title[]; width: number; testid?: string }) {
  const columns = () => gridColumnsForWidth(props.width);
  const cards = () => props.titles.filter(isTitleRecord);
  const track = () => (columns() === 6 ? `minmax(0, ${MAX_CARD_WIDTH_PX}px)` : "minmax(0, 1fr)");
  return (
    <div
      class="title-grid"
      data-testid={props.testid ?? "title-grid"}
      data-columns={columns()}
      style={{ "grid-template-columns": `repeat(${columns()}, ${track()})`, gap: `${GRID_GAP_PX}px` }}
    >
      <For each={cards()}>{(anime) => <TitleCard anime={anime} />}</For>
    </div>
  );
}
