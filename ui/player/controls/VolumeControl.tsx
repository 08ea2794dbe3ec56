// The mute button and the volume slider beside it.
import { createSignal, Show } from "solid-js";
import { Icon } from "../../core/Icon";
import { pointerShare } from "./pointer";

export function VolumeControl(props: { volume: number; setVolume: (v: number) => void; toggleMute: () => void }) {
  let slider!: HTMLDivElement;
  const [hover, setHover] = createSignal<number | undefined>(undefined);
  const [held, setHeld] = createSignal(false);
  const setFrom = (e: PointerEvent) => props.setVolume(pointerShare(slider, e.clientX) * 100);
  return (
    <div class="player-volume" data-testid="player-volume">
      <button
        class="player-icon-button"
        data-testid="player-mute"
        aria-label={props.volume === 0 ? "Включить звук" : "Выключить звук"}
        onClick={() => props.toggleMute()}
      >
        <Icon name={props.volume === 0 ? "no_sound" : "volume_up"} />
      </button>
      <div
        ref={slider}
        class="player-volume-slider"
        data-testid="player-volume-slider"
        role="slider"
        tabIndex={0}
        aria-label="Громкость"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(props.volume)}
        aria-valuetext={`${Math.round(props.volume)} %`}
        onPointerMove={(e) => {
          setHover(pointerShare(slider, e.clientX));
          if (held()) setFrom(e);
        }}
        onPointerDown={(e) => {
          setHeld(true);
          setFrom(e);
        }}
        onPointerUp={() => setHeld(false)}
        onPointerLeave={() => {
          setHover(undefined);
          setHeld(false);
        }}
      >
        <div class="player-volume-track">
          <div class="player-volume-fill" style={{ width: `${props.volume}%` }} />
        </div>
        <Show when={hover() !== undefined}>
          <div class="player-volume-cursor" style={{ left: `${(hover() ?? 0) * 100}%` }} />
        </Show>
      </div>
    </div>
  );
}
