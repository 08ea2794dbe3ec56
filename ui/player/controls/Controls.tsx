// The controls layer: the play area with the big buttons, and the footer with
// the volume, the time, the settings, picture-in-picture and fullscreen
// buttons, the timeline and the bottom row.
import { createMemo, createSignal, onCleanup, Show } from "solid-js";
import { config } from "../../core/host";
import { Icon } from "../../core/Icon";
import { compactPlayer } from "../../core/compact";
import { logError } from "../../core/log";
import { currentAnime, currentEpisode, currentQuality } from "../../core/state";
import { formatTime } from "../../core/time";
import type { Engine } from "../engine";
import { FADE_GONE, type ControlsFade } from "../fade";
import { LOADING_TIME_TEXT, shareMomentText, timeKnown } from "../format";
import { toggleFullscreen } from "../fullscreen";
import { toggledView } from "../panelView";
import { togglePictureInPicture } from "../pictureInPicture";
import type { PlaybackSession } from "../session";
import { Timeline } from "./Timeline";
import { VolumeControl } from "./VolumeControl";

export interface ControlsProps {
  engine: Engine;
  session: PlaybackSession;
  fade: ControlsFade;
  video: HTMLVideoElement;
  /** The manual skip length, read once per opening. */
  skipTime: number;
  togglePlayPause: () => void;
  /** Mutes, or brings back the volume from before muting. */
  toggleMute: () => void;
}

/** How long "Скопировано" shows after the moment was copied. */
export const COPIED_MS = 1500;

export function Controls(props: ControlsProps) {
  const engine = props.engine;
  const session = props.session;
  const known = () => timeKnown(engine.position(), engine.duration(), engine.buffering());
  const share = (value: number) => {
    const d = engine.duration();
    return d > 0 && Number.isFinite(d) ? `${Math.min(100, Math.max(0, (value / d) * 100))}%` : "0%";
  };
  const qualityBadge = () => {
    const q = Number(currentQuality()?.quality);
    return q === 2160 ? "4K" : q === 720 || q === 1080 ? "HD" : "";
  };
  // Once the controls are gone nothing in them is drawn, so their moving parts
  // stop following the media (every change would still cost a layout and a
  // repaint over the video) and catch up as soon as the controls show again.
  const controlsGone = () => props.fade.value() <= FADE_GONE;
  const whileShown = (read: () => number) => createMemo<number>((prev) => (controlsGone() ? prev : read()), 0);
  const shownPosition = whileShown(engine.position);
  const shownBufferedTo = whileShown(engine.bufferedTo);

  const [copied, setCopied] = createSignal(false);
  let copiedTimer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(copiedTimer));
  const confirmCopy = () => {
    setCopied(true);
    clearTimeout(copiedTimer);
    copiedTimer = setTimeout(() => setCopied(false), COPIED_MS);
  };

  function copyMoment(): void {
    const text = shareMomentText({
      position: engine.position(),
      duration: engine.duration(),
      titleName: currentAnime()?.titles?.russian,
      episodeNumber: currentEpisode()?.number,
      siteUrl: config().siteUrl,
    });
    try {
      navigator.clipboard.writeText(text).then(confirmCopy, (err) => logError("copying the moment failed", err));
    } catch (err) {
      logError("copying the moment failed", err);
    }
  }

  const togglePanel = (view: "menu" | "episodes" | "translations") =>
    session.setPanelView(toggledView(session.panelView(), view));

  return (
    <div class="player-controls" data-testid="player-controls">
      <div
        class="player-play-area"
        data-testid="player-play-area"
        onClick={props.togglePlayPause}
        onDblClick={() => {
          // In the compact player a double-click takes the window back instead (the screen handles it).
          if (!compactPlayer()) void toggleFullscreen();
        }}
      />
      <Show when={session.choice()}>
        {(c) => (
          <header class="player-heading" data-testid="player-heading">
            <div class="player-heading-title">{c().title.titles?.russian ?? ""}</div>
            <div class="player-heading-episode">{`${c().episode.number} серия`}</div>
          </header>
        )}
      </Show>
      <Show when={known()}>
        <div class="player-big-buttons">
          <button class="player-round small" data-testid="player-back10" aria-label="Назад на 10 секунд" onClick={() => engine.seekTo(engine.position() - 10)}>
            <Icon name="replay_10" />
          </button>
          <button
            class="player-round large"
            data-testid="player-big-play"
            aria-label={engine.paused() ? "Воспроизвести" : "Пауза"}
            onClick={props.togglePlayPause}
          >
            <Icon name={engine.paused() ? "play_arrow" : "pause"} />
          </button>
          <button class="player-round small" data-testid="player-forward10" aria-label="Вперёд на 10 секунд" onClick={() => engine.seekTo(engine.position() + 10)}>
            <Icon name="forward_10" />
          </button>
        </div>
      </Show>
      <footer class="player-footer">
        <div class="player-row">
          <div class="player-group player-group-left">
            <VolumeControl volume={engine.volume()} setVolume={engine.setVolume} toggleMute={props.toggleMute} />
          </div>
          <div class="player-group player-group-centre">
            <Show when={copied()}>
              <span class="player-copied" data-testid="player-copied">
                Скопировано
              </span>
            </Show>
            <button class="player-time" data-testid="player-time" title="Скопировать момент" onClick={copyMoment}>
              <Show when={known()} fallback={LOADING_TIME_TEXT}>
                <span>{formatTime(Math.round(shownPosition()))}</span>
                <span class="player-time-sep">/</span>
                <span>{formatTime(Math.round(engine.duration()))}</span>
              </Show>
            </button>
          </div>
          <div class="player-group player-group-right">
            <button class="player-icon-button" data-testid="player-settings" aria-label="Настройки плеера" onClick={() => togglePanel("menu")}>
              <Icon name="settings" />
              <Show when={qualityBadge()}>
                <span class="player-badge" data-testid="player-quality-badge">
                  {qualityBadge()}
                </span>
              </Show>
            </button>
            <button
              class="player-icon-button"
              data-testid="player-pip"
              aria-label="Мини-плеер"
              aria-pressed={compactPlayer()}
              onClick={() => void togglePictureInPicture(props.video)}
            >
              <Icon name="picture_in_picture" />
            </button>
            <button class="player-icon-button" data-testid="player-fullscreen" aria-label="Полноэкранный режим" onClick={() => void toggleFullscreen()}>
              <Icon name="fullscreen" />
            </button>
          </div>
        </div>
        <Timeline
          position={shownPosition()}
          duration={engine.duration()}
          bufferedTo={shownBufferedTo()}
          share={share}
          seekTo={engine.seekTo}
        />
        <div class="player-row player-bottom-row">
          <div class="player-bottom-left">
            <button class="player-pill" data-testid="player-episodes" onClick={() => togglePanel("episodes")}>
              <Icon name="horizontal_split" />
              <span>Сезоны и серии</span>
            </button>
            <button class="player-pill" data-testid="player-translations" onClick={() => togglePanel("translations")}>
              <Icon name="language_japanese_kana" />
              <span>Озвучки</span>
            </button>
          </div>
          <div class="player-bottom-right">
            <button
              class="player-pill"
              data-testid="player-manual-skip"
              onClick={() => engine.seekTo(engine.position() + props.skipTime)}
            >
              <Icon name="fast_forward" />
              <span>{`+${props.skipTime} (сек)`}</span>
            </button>
            <button
              class="player-pill"
              data-testid="player-next"
              classList={{ "player-pill-quiet": !session.nextEpisode() }}
              onClick={() => {
                const next = session.nextEpisode();
                if (next) session.playNext(next);
              }}
            >
              <Show when={session.nextEpisode()} fallback={<span>Эта серия - последняя</span>}>
                {(next) => (
                  <>
                    <Icon name="skip_next" />
                    <span>{`${next().number} серия`}</span>
                  </>
                )}
              </Show>
            </button>
          </div>
        </div>
      </footer>
    </div>
  );
}
