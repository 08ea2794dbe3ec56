// The timeline: played part, buffer, skip moments, and a cursor with the time
// (and moment) under the pointer. A press seeks; moving with it held seeks on,
// following the pointer (captured) until it is released, off the bar too.
import { createSignal, For, Show } from "solid-js";
import { skips } from "../../core/state";
import { formatTime } from "../../core/time";
import { formatTimeWithMoment } from "../format";
import { pointerShare } from "./pointer";

export function Timeline(props: {
  position: number;
  duration: number;
  bufferedTo: number;
  share: (v: number) => string;
  seekTo: (t: number) => void;
}) {
  let bar!: HTMLDivElement;
  const [pointer, setPointer] = createSignal<number | undefined>(undefined);
  const [held, setHeld] = createSignal(false);
  const seekFrom = (share: number) => {
    const d = props.duration;
    if (Number.isFinite(d) && d > 0) props.seekTo(share * d);
  };
  const tooltip = () => {
    const p = pointer();
    const d = props.duration;
    if (p === undefined || !Number.isFinite(d)) return "";
    return formatTimeWithMoment(Math.round(p * d), skips());
  };
  const moments = () => skips() ?? [];
  return (
    <div
      ref={bar}
      class="player-timeline"
      data-testid="player-timeline"
      role="slider"
      tabIndex={0}
      aria-label="Перемотка"
      aria-valuemin={0}
      aria-valuemax={Number.isFinite(props.duration) ? Math.round(props.duration) : 0}
      aria-valuenow={Number.isFinite(props.position) ? Math.round(props.position) : 0}
      aria-valuetext={`${formatTime(Math.round(props.position))} из ${formatTime(Math.round(props.duration))}`}
      onPointerMove={(e) => {
        const s = pointerShare(bar, e.clientX);
        setPointer(s);
        if (held()) seekFrom(s);
      }}
      onPointerDown={(e) => {
        const s = pointerShare(bar, e.clientX);
        setPointer(s);
        setHeld(true);
        try {
          bar.setPointerCapture?.(e.pointerId);
        } catch {
          // a pointer that is already gone: the hold ends with its release anyway
        }
        seekFrom(s);
      }}
      onPointerUp={(e) => {
        setHeld(false);
        bar.releasePointerCapture?.(e.pointerId);
        if (e.pointerType === "touch") setPointer(undefined);
      }}
      onPointerCancel={() => {
        setHeld(false);
        setPointer(undefined);
      }}
      onPointerLeave={() => {
        // While captured the hold goes on off the bar, until the release.
        if (!held()) setPointer(undefined);
      }}
    >
      <div class="player-timeline-track">
        <div class="player-timeline-buffer" style={{ width: props.share(props.bufferedTo) }} />
        <For each={moments()}>
          {(m) => (
            <div
              class="player-timeline-moment"
              data-testid="player-timeline-moment"
              style={{ left: props.share(m.from), width: `calc(${props.share(m.to)} - ${props.share(m.from)})` }}
            />
          )}
        </For>
        <div class="player-timeline-played" style={{ width: props.share(props.position) }}>
          <div class="player-timeline-handle" />
        </div>
      </div>
      <Show when={pointer() !== undefined}>
        <div class="player-timeline-cursor" style={{ left: `${(pointer() ?? 0) * 100}%` }}>
          <div class="player-timeline-tooltip" data-testid="player-timeline-tooltip">
            {tooltip()}
          </div>
        </div>
      </Show>
    </div>
  );
}
