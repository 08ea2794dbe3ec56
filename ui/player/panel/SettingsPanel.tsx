// The player's settings panel: the playback menu (speed, quality, other),
// the episode and translation lists, the developer view and the external
// player offer. A transparent layer behind it closes it on a click.
import { For, Match, Show, Switch, type JSX } from "solid-js";
import type { Source } from "../../core/api-types";
import { Icon } from "../../core/Icon";
import { currentQualities, currentQuality, setCurrentQuality, setPage, userInfo } from "../../core/state";
import type { PanelView, SettingsPanelProps } from "../panelView";
import { SPEEDS } from "../session";
import { qualityName } from "../sources";
import { EpisodeList, TranslationList } from "./lists";

export { SPEEDS } from "../session";

export interface PanelSize {
  width: number;
  height: number;
  /** The height limit, when it differs from the height. */
  maxHeight?: number;
  /** Placed by the left edge instead of the right. */
  left?: boolean;
}

export const PANEL_SIZES: Record<Exclude<PanelView, "">, PanelSize> = {
  menu: { width: 325, height: 166, maxHeight: 200 },
  test: { width: 325, height: 166, maxHeight: 200 },
  speed: { width: 200, height: 200 },
  quality: { width: 237, height: 200 },
  other: { width: 365, height: 111 },
  episodes: { width: 325, height: 350, left: true },
  translations: { width: 325, height: 350, left: true },
  external: { width: 325, height: 270 },
};

export const EXTERNAL_NOTICE =
  "Эту серию сейчас не получается воспроизвести во встроенном плеере, но её можно посмотреть в плеере самого источника.";

function Row(props: {
  icon?: string;
  selected?: boolean;
  testid: string;
  onClick: () => void;
  children: JSX.Element;
}) {
  return (
    <button
      type="button"
      class="panel-row"
      classList={{ selected: !!props.selected }}
      data-testid={props.testid}
      data-selected={props.selected ? "true" : undefined}
      onClick={props.onClick}
    >
      <Show when={props.icon}>
        <Icon name={props.icon!} class="panel-row-icon" />
      </Show>
      <span class="panel-row-body">{props.children}</span>
      <Show when={props.selected}>
        <Icon name="check" class="panel-row-check" />
      </Show>
    </button>
  );
}

export function SettingsPanel(props: SettingsPanelProps) {
  const close = () => props.setView("");
  const size = () => {
    const v = props.view();
    return v === "" ? undefined : PANEL_SIZES[v];
  };
  const style = (): JSX.CSSProperties => {
    const s = size()!;
    return {
      "--panel-w": `${s.width}px`,
      "--panel-h": `${s.height}px`,
      "--panel-max-h": `${s.maxHeight ?? s.height}px`,
      opacity: String(Math.min(1, Math.max(0, props.fade()))),
    };
  };

  const pickQuality = (source: Source) => {
    setCurrentQuality(source);
    close();
  };

  return (
    <Show when={size()}>
      <div class="panel-catcher" data-testid="panel-catcher" onClick={close} />
      <div
        class="settings-panel"
        classList={{ "panel-left": !!size()!.left }}
        data-testid="settings-panel"
        data-view={props.view()}
        style={style()}
      >
        <Show when={!["menu", "episodes", "translations"].includes(props.view())}>
          <Row icon="arrow_back" testid="panel-back" onClick={() => props.setView("menu")}>
            Назад
          </Row>
        </Show>
        <Switch>
          <Match when={props.view() === "menu"}>
            <Row icon="slow_motion_video" testid="panel-speed" onClick={() => props.setView("speed")}>
              Скорость воспроизведения
            </Row>
            <Row icon="high_quality" testid="panel-quality" onClick={() => props.setView("quality")}>
              Качество
            </Row>
            <Row icon="more_horiz" testid="panel-other" onClick={() => props.setView("other")}>
              Остальное
            </Row>
          </Match>
          <Match when={props.view() === "speed"}>
            <For each={SPEEDS}>
              {(speed) => (
                <Row
                  testid="speed-row"
                  selected={props.speed() === speed}
                  onClick={() => {
                    props.setSpeed(speed);
                    close();
                  }}
                >
                  {String(speed)}
                </Row>
              )}
            </For>
          </Match>
          <Match when={props.view() === "quality"}>
            <For each={currentQualities() ?? []}>
              {(source) => (
                <Row
                  testid="quality-row"
                  selected={currentQuality() !== undefined && currentQuality()!.src === source.src}
                  onClick={() => pickQuality(source)}
                >
                  <span class="panel-row-title">{qualityName(source.quality)}</span>
                  <Show when={(source.tags ?? []).length > 0}>
                    <span class="panel-pills">
                      <For each={source.tags}>{(tag) => <span class="panel-pill">{tag}</span>}</For>
                    </span>
                  </Show>
                </Row>
              )}
            </For>
          </Match>
          <Match when={props.view() === "other"}>
            <Row icon="deployed_code_account" testid="panel-test" onClick={() => props.setView("test")}>
              Информация для разработчиков
            </Row>
          </Match>
          <Match when={props.view() === "test"}>
            <pre class="panel-test" data-testid="panel-user">
              {"ui: " + (JSON.stringify(userInfo()) ?? "undefined")}
            </pre>
          </Match>
          <Match when={props.view() === "episodes"}>
            <EpisodeList />
          </Match>
          <Match when={props.view() === "translations"}>
            <TranslationList />
          </Match>
          <Match when={props.view() === "external"}>
            <div class="panel-external" data-testid="panel-external">
              <Icon name="live_tv" class="panel-external-icon" />
              <p>{EXTERNAL_NOTICE}</p>
              <button type="button" class="panel-external-button" data-testid="panel-switch-player" onClick={() => setPage("player-kodik")}>
                Сменить плеер
              </button>
            </div>
          </Match>
        </Switch>
      </div>
    </Show>
  );
}
