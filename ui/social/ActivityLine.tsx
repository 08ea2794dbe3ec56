import { Show } from "solid-js";
import { openTitlePage } from "../core/state";
import type { Activity } from "./presence";

/**
 * What a user is doing now. When the line names a title the service gave the
 * id of, it is a link to that title's page (a press on it opens nothing else).
 */
export function ActivityLine(props: { activity: Activity }) {
  return (
    <Show when={props.activity.animeId} fallback={props.activity.text}>
      {(id) => (
        <a
          class="activity-link"
          data-testid="activity-link"
          href="#"
          draggable={false}
          onClick={(e) => {
            e.preventDefault();
            e.stopPropagation();
            openTitlePage(id());
          }}
        >
          {props.activity.text}
        </a>
      )}
    </Show>
  );
}

/** The level of a user record, or undefined when it has none that can be shown. */
export function levelOf(user: { level?: unknown }): number | undefined {
  const level = user.level;
  if (typeof level === "number") return Number.isFinite(level) ? level : undefined;
  if (typeof level === "string" && level.trim() !== "" && Number.isFinite(Number(level))) return Number(level);
  return undefined;
}
