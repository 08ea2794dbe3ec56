// The next episode: offered from the start of the ending moment, and at the
// end of the episode with a countdown that starts it.
import { Show } from "solid-js";
import type { Episode } from "../../core/api-types";
import { Icon } from "../../core/Icon";
import { NEXT_EPISODE_COUNTDOWN_MS } from "../session";

export function NextCountdown(props: { next: Episode | undefined; playNext: (e: Episode) => void; cancel: () => void }) {
  return (
    <Show when={props.next}>
      {(next) => (
        <div class="player-next-countdown" data-testid="player-next-countdown">
          <div class="player-next-title">Следующая серия</div>
          <div class="player-next-name">{`${next().number} серия`}</div>
          <div class="player-next-bar">
            <div class="player-next-bar-fill" style={{ "animation-duration": `${NEXT_EPISODE_COUNTDOWN_MS}ms` }} />
          </div>
          <div class="player-next-actions">
            <button class="player-pill" data-testid="player-next-now" onClick={() => props.playNext(next())}>
              <Icon name="skip_next" />
              <span>Смотреть сейчас</span>
            </button>
            <button class="player-pill player-pill-quiet" data-testid="player-next-cancel" onClick={() => props.cancel()}>
              <span>Отмена</span>
            </button>
          </div>
        </div>
      )}
    </Show>
  );
}

/** From the start of the ending moment: a button that moves on at once. */
export function NextOffer(props: { next: Episode | undefined; faded: boolean; playNext: (e: Episode) => void }) {
  return (
    <Show when={props.next}>
      {(next) => (
        <button
          class="player-pill player-next-offer"
          classList={{ "player-next-offer-low": props.faded }}
          data-testid="player-next-offer"
          onClick={() => props.playNext(next())}
        >
          <Icon name="skip_next" />
          <span>Следующая серия</span>
        </button>
      )}
    </Show>
  );
}
