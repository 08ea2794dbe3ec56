import { createSignal, For, onCleanup, onMount, Show } from "solid-js";
import type { FriendRequest, FriendsPage as FriendsAnswer, Presence, User } from "../core/api-types";
import { createDelayedSearch } from "../core/delayedSearch";
import { sendFriendRequest } from "../core/endpoints";
import { LoadingMark } from "../core/LoadingMark";
import { logError } from "../core/log";
import { pageButtons, shouldLoadPage } from "./friendsList";
import { presenceText } from "./presence";
import { fetchFriendRequests, fetchFriends, fetchPresence, fetchUsers } from "./service";
import { mergeCachedUsers } from "./userCache";
import { UserRow } from "./UserRow";

export const ACCEPT_LABEL = "Принять";
export const ACCEPTED_LABEL = "Заявка принята";
export const ACCEPT_FAILED_LABEL = "Ошибка";

/** Accepts one received request; any label but the first makes it inert. */
function AcceptButton(props: { username: string; alive: () => boolean }) {
  const [label, setLabel] = createSignal(ACCEPT_LABEL);
  const [busy, setBusy] = createSignal(false);
  const press = () => {
    if (busy() || label() !== ACCEPT_LABEL) return;
    setBusy(true);
    sendFriendRequest(props.username)
      .then(
        () => props.alive() && setLabel(ACCEPTED_LABEL),
        (error) => {
          logError(`accepting the request of ${props.username} failed`, error);
          if (props.alive()) setLabel(ACCEPT_FAILED_LABEL);
        },
      )
      .finally(() => props.alive() && setBusy(false));
  };
  return (
    <Show when={!busy()} fallback={<LoadingMark />}>
      <button
        class="accept-button"
        classList={{ done: label() === ACCEPTED_LABEL, failed: label() === ACCEPT_FAILED_LABEL }}
        data-testid="accept-request"
        onClick={press}
      >
        {label()}
      </button>
    </Show>
  );
}

export function FriendsPage() {
  let open = true;
  onCleanup(() => (open = false));
  const alive = () => open;

  // Friends, page by page.
  const [friends, setFriends] = createSignal<FriendsAnswer | undefined>(undefined);
  const [presence, setPresence] = createSignal<Presence[]>([]);
  const [friendsLoading, setFriendsLoading] = createSignal(false);
  let lastRequested: number | undefined;
  let friendsRequest = 0;

  const loadFriends = (page: number) => {
    if (!shouldLoadPage(page, lastRequested, friends()?.content.length ?? 0)) return;
    setFriendsLoading(true);
    lastRequested = page;
    const request = ++friendsRequest;
    // Only the answer to the page asked for last may change the list.
    const current = () => open && request === friendsRequest;
    fetchFriends(page).then(
      (answer) => {
        const targets = answer.content.map((entry) => entry.target);
        void mergeCachedUsers(targets);
        if (!current()) return;
        setFriends(answer);
        setFriendsLoading(false);
        if (targets.length === 0) return;
        fetchPresence(targets.map((user) => user.username)).then(
          (list) => current() && setPresence(list),
          (error) => logError("friends' presence failed", error),
        );
      },
      (error) => {
        logError(`friends page ${page} failed`, error);
        if (current()) setFriendsLoading(false);
      },
    );
  };

  // Received requests: the first five only.
  const [requests, setRequests] = createSignal<FriendRequest[]>([]);
  const [requestsLoading, setRequestsLoading] = createSignal(true);
  const loadRequests = () => {
    fetchFriendRequests().then(
      (list) => {
        void mergeCachedUsers(list.map((entry) => entry.sender));
        if (!open) return;
        setRequests(list.slice(0, 5));
        setRequestsLoading(false);
      },
      (error) => {
        logError("received friend requests failed", error);
        if (open) setRequestsLoading(false);
      },
    );
  };

  // User search.
  const [query, setQuery] = createSignal("");
  const [results, setResults] = createSignal<User[]>([]);
  const [searching, setSearching] = createSignal(false);
  const search = createDelayedSearch<User[]>({
    search: fetchUsers,
    onResult: (users) => {
      setResults(users);
      void mergeCachedUsers(users);
    },
    onSearching: setSearching,
    onError: (error) => logError("user search failed", error),
  });
  onCleanup(() => search.dispose());

  onMount(() => {
    loadFriends(0);
    loadRequests();
  });

  return (
    <div class="page social-page friends-page" data-page="friends">
      <div class="social-search">
        <input
          class="social-search-input"
          data-testid="user-search-input"
          type="text"
          placeholder="Найти пользователя"
          spellcheck={false}
          autocomplete="off"
          value={query()}
          onInput={(event) => {
            const text = event.currentTarget.value;
            setQuery(text);
            setResults([]);
            search.input(text);
          }}
        />
      </div>
      <Show
        when={query() === ""}
        fallback={
          <section class="social-results" data-testid="user-search-results">
            <h2 class="social-heading" data-testid="user-search-heading">
              <span>{`Поиск "${query()}":`}</span>
              <Show when={searching()}>
                <LoadingMark size={28} />
              </Show>
            </h2>
            <div class="user-list">
              <For each={results()}>{(user) => <UserRow user={user} />}</For>
            </div>
          </section>
        }
      >
        <div class="friends-columns">
          <section class="friends-column" data-testid="friends-list">
            <h2 class="social-heading">
              <span>Друзья </span>
              <span class="friends-count" data-testid="friends-count">{`(${friends()?.count ?? ""})`}</span>
            </h2>
            <Show
              when={!friendsLoading()}
              fallback={
                <div class="social-loading">
                  <LoadingMark />
                </div>
              }
            >
              <div class="user-list">
                <For each={friends()?.content ?? []}>
                  {(entry) => (
                    <UserRow user={entry.target} activity={presenceText(presence(), entry.target.username)} />
                  )}
                </For>
              </div>
              <div class="page-strip" data-testid="friends-pages">
                <For each={pageButtons(friends()?.count ?? 0)}>
                  {(number) => (
                    <button class="page-button" data-testid="friends-page-button" onClick={() => loadFriends(number - 1)}>
                      {String(number)}
                    </button>
                  )}
                </For>
              </div>
            </Show>
          </section>
          <section class="friends-column" data-testid="friend-requests">
            <h2 class="social-heading">Заявки в друзья</h2>
            <Show
              when={!requestsLoading()}
              fallback={
                <div class="social-loading">
                  <LoadingMark />
                </div>
              }
            >
              <div class="user-list">
                <For each={requests()}>
                  {(entry) => (
                    <UserRow user={entry.sender} end={<AcceptButton username={entry.sender.username} alive={alive} />} />
                  )}
                </For>
              </div>
            </Show>
          </section>
        </div>
      </Show>
    </div>
  );
}
