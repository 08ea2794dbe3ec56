import { children, Show, type JSX } from "solid-js";
import type { User } from "../core/api-types";
import { avatarUrl } from "../core/media";
import { setPage, setPageProps } from "../core/state";
import { ActivityLine, levelOf } from "./ActivityLine";
import type { Activity } from "./presence";

/** Opens the profile of `username`. */
export function openProfile(username: string): void {
  setPageProps({ username });
  setPage("profile");
}

/**
 * A user's line in the friends lists: avatar, name and a second line (the
 * activity when there is one, else the level tag when the record has a
 * level). Pressing it opens the profile; a control placed at `end` and a
 * link in the activity keep their own presses.
 */
export function UserRow(props: { user: User; activity?: Activity; end?: JSX.Element }) {
  const end = children(() => props.end); // built once, however often it is read
  return (
    <div
      class="user-row"
      data-testid="user-row"
      data-username={props.user.username}
      onClick={() => openProfile(props.user.username)}
    >
      <img
        class="user-row-avatar"
        src={avatarUrl(props.user.username)}
        alt=""
        draggable={false}
        onLoad={(e) => e.currentTarget.classList.remove("missing")}
        onError={(e) => e.currentTarget.classList.add("missing")}
      />
      <div class="user-row-text">
        {/* The keyboard's way to the profile; a press here reaches the row's own. */}
        <div class="user-row-name" role="button" tabIndex={0}>
          {props.user.username}
        </div>
        <Show
          when={props.activity?.text ? props.activity : undefined}
          fallback={
            <Show when={levelOf(props.user) !== undefined}>
              <span class="user-row-level" data-testid="user-level-tag">{`${levelOf(props.user)} уровень`}</span>
            </Show>
          }
        >
          {(activity) => (
            <span class="user-row-activity" data-testid="user-activity">
              <ActivityLine activity={activity()} />
            </span>
          )}
        </Show>
      </div>
      <Show when={end()}>
        <div class="user-row-end" onClick={(e) => e.stopPropagation()}>
          {end()}
        </div>
      </Show>
    </div>
  );
}
