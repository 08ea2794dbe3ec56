// The external player page: the title's embeddable player in a frame below
// the title bar, its progress messages, and the progress save every 14.1 s.
import { createEffect, createSignal, on, onCleanup, Show } from "solid-js";
import { Portal } from "solid-js/web";
import { getKodikLink, makeSaveBody, saveProgress } from "../../core/endpoints";
import { Icon } from "../../core/Icon";
import { logError } from "../../core/log";
import { currentAnime, fullscreen } from "../../core/state";
import { onWindowClosing } from "../../core/closing";
import { toggleFullscreen } from "../fullscreen";
import { setKeepAwake } from "../keepAwake";
import { applyMessage, embedLink, FRAME_SANDBOX, initialProgress } from "./messages";
import { externalMetadataFor, pageMediaSession, setSessionMetadata } from "../mediaSession";

export const EXTERNAL_SAVE_INTERVAL_MS = 14_100;
/** The display stays awake this long after the frame last reported a new time. */
export const EXTERNAL_AWAKE_MS = 15_000;

export function KodikPage() {
  const [link, setLink] = createSignal<URL | null>(null);
  let frame: HTMLIFrameElement | undefined;
  let progress = initialProgress();
  let timer: ReturnType<typeof setInterval> | undefined;
  let alive = true;

  const titleId = () => currentAnime()?.id;

  /** What the last save sent, so a way out sends only what is new. */
  let lastSent = "";
  function save(): Promise<void> {
    if (!(progress.time > 0)) return Promise.resolve();
    const body = makeSaveBody({
      animeId: titleId(),
      episode: progress.episode,
      translation: progress.translation,
      time: progress.time,
      duration: progress.duration,
    });
    lastSent = JSON.stringify(body);
    return saveProgress(body).then(
      () => {},
      (err) => logError("saving the external player's progress failed", err),
    );
  }
  function finalSave(): Promise<void> {
    const body = makeSaveBody({
      animeId: titleId(),
      episode: progress.episode,
      translation: progress.translation,
      time: progress.time,
      duration: progress.duration,
    });
    return JSON.stringify(body) === lastSent ? Promise.resolve() : save();
  }

  // While the frame's time moves the display stays awake; it may sleep again
  // a little after the time stops.
  let awakeTimer: ReturnType<typeof setTimeout> | undefined;
  const holdAwake = () => {
    setKeepAwake(true);
    clearTimeout(awakeTimer);
    awakeTimer = setTimeout(() => setKeepAwake(false), EXTERNAL_AWAKE_MS);
  };

  // The desktop's media controls name the title and the episode the embedded player reports.
  let named = "";
  function nameInMediaControls(): void {
    const title = currentAnime();
    const fields = externalMetadataFor(title?.titles?.russian, progress.episode, progress.translation, title?.poster);
    const key = JSON.stringify(fields ?? null);
    if (key === named) return;
    named = key;
    setSessionMetadata(pageMediaSession(), fields);
  }

  // A new title: a new link, fresh values and a restarted save timer.
  createEffect(
    on(titleId, (id) => {
      setLink(null);
      void finalSave();
      progress = initialProgress();
      clearInterval(timer);
      timer = setInterval(save, EXTERNAL_SAVE_INTERVAL_MS);
      nameInMediaControls();
      if (id === undefined || id === null) return;
      getKodikLink(id).then(
        (answer) => {
          if (!alive || titleId() !== id) return;
          const url = embedLink(answer);
          if (url) setLink(url);
          else logError("the external player's link is not an http(s) address", answer);
        },
        (err) => logError("loading the external player's link failed", err),
      );
    }),
  );

  // Only the frame's own window, from the link's origin, is listened to.
  const onMessage = (event: MessageEvent) => {
    const url = link();
    if (!url || !frame || event.source !== frame.contentWindow || event.origin !== url.origin) return;
    const before = progress.time;
    progress = applyMessage(progress, event.data);
    if (progress.time > 0 && progress.time !== before) holdAwake();
    nameInMediaControls();
  };
  window.addEventListener("message", onMessage);

  onCleanup(onWindowClosing(finalSave));
  onCleanup(() => {
    void finalSave();
    alive = false;
    clearInterval(timer);
    clearTimeout(awakeTimer);
    setKeepAwake(false);
    window.removeEventListener("message", onMessage);
    setSessionMetadata(pageMediaSession(), undefined);
  });

  // The page keeps its place in the page area, but its frame is drawn outside
  // it, whose stacking would keep the frame under the navigation bar: the
  // frame covers the navigation bar, the title bar stays on top.
  return (
    <div class="kodik-anchor" data-page="player-kodik">
      <Portal>
        <div class="kodik-page" classList={{ "kodik-fullscreen": fullscreen() }} data-testid="kodik-page">
          <Show when={link()}>
            {(url) => (
              <iframe
                ref={frame}
                class="kodik-frame"
                data-testid="kodik-frame"
                src={url().href}
                title="Плеер"
                // The outside page (and whatever it embeds) may run and play, but
                // never take the application's window elsewhere.
                sandbox={FRAME_SANDBOX}
                allow="autoplay; fullscreen; encrypted-media; picture-in-picture"
                allowfullscreen
              />
            )}
          </Show>
          <div class="kodik-overlay">
            <button type="button" class="kodik-fullscreen-spot" data-testid="kodik-fullscreen" title="Полный экран" aria-label="Полноэкранный режим" onClick={() => void toggleFullscreen()}>
              <Icon name={fullscreen() ? "fullscreen_exit" : "fullscreen"} />
            </button>
          </div>
        </div>
      </Portal>
    </div>
  );
}
