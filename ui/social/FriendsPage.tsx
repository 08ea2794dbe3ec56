import { createSignal, For, onCleanup, onMount, Show } from "solid-js";
import type { FriendRequest, FriendsPage as FriendsAnswer, Presence, User } from "../core/api-types";
import { createDelayedSearch } from "../core/delayedSearch";
import { removeFriend, sendFriendRequest } from "../core/endpoints";
import { LoadingMark } from "../core/LoadingMark";
import { logError } from "../core/log";
import { pageButtons, shouldLoadPage } from "./friendsList";
import { presenceActivity } from "./presence";
import {
  ACCEPT_LABEL,
  ACCEPTED_LABEL,
  answered,
  canAnswer,
  DECLINE_LABEL,
  type RequestAnswer,
  type RequestState,
} from "./requests";
import { fetchFriendRequests, fetchFriends, fetchPresence, fetchUsers } from "./service";
import { mergeCachedUsers } from "./userCache";
import { UserRow } from "./UserRow";

/** "Принять" and "Отклонить" for one received request, then the answer's outcome (inert). */
function RequestButtons(props: { state: RequestState | undefined; onAnswer: (answer: RequestAnswer) => void }) {
  return (
    <Show when={!props.state?.busy} fallback={<LoadingMark />}>
      <Show
        when={props.state?.outcome}
        fallback={
          <div class="request-buttons">
            <button class="accept-button" data-testid="accept-request" onClick={() => props.onAnswer("accept")}>
              {ACCEPT_LABEL}
            </button>
            <button class="accept-button decline" data-testid="decline-request" onClick={() => props.onAnswer("decline")}>
              {DECLINE_LABEL}
            </button>
          </div>
        }
      >
        {(outcome) => (
          <span
            class="accept-button request-outcome"
            classList={{ done: outcome() === ACCEPTED_LABEL, failed: outcome() !== ACCEPTED_LABEL }}
            data-testid="request-outcome"
          >
            {outcome()}
          </span>
        )}
      </Show>
    </Show>
  );
}

export function FriendsPage() {
  let open = true;
  onCleanup(() => (open = false));

  // Friends, page by page.
  const [friends, setFriends] = createSignal<FriendsAnswer | undefined>(undefined);
  const [presence, setPresence] = createSignal<Presence[]>([]);
  const [friendsLoading, setFriendsLoading] = createSignal(false);
  let lastRequested: number | undefined;
  let friendsRequest = 0;

  /** Loads a page of friends; `again` reloads the page last asked for (its count may have changed). */
  const loadFriends = (page: number, again = false) => {
    if (!again && !shouldLoadPage(page, lastRequested, friends()?.content.length ?? 0)) return;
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

  // Answers given to requests, by sender: the rows are drawn again whenever
  // the columns come back, and must show what was answered.
  const [requestStates, setRequestStates] = createSignal<ReadonlyMap<string, RequestState>>(new Map());
  const setRequestState = (username: string, state: RequestState) =>
    setRequestStates((states) => new Map(states).set(username, state));
  const answerRequest = (username: string, answer: RequestAnswer) => {
    if (!canAnswer(requestStates().get(username))) return;
    setRequestState(username, { busy: answer });
    const call = answer === "accept" ? sendFriendRequest(username) : removeFriend(username);
    call.then(
      () => {
        if (!open) return;
        setRequestState(username, answered(answer, true));
        // A new friend: the list shows the page it shows again, with the new count.
        if (answer === "accept") loadFriends(lastRequested ?? 0, true);
      },
      (error) => {
        logError(`answering the request of ${username} failed`, error);
        if (open) setRequestState(username, answered(answer, false));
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
                    <UserRow user={entry.target} activity={presenceActivity(presence(), entry.target.username)} />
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
                    <UserRow
                      user={entry.sender}
                      end={
                        <RequestButtons
                          state={requestStates().get(entry.sender.username)}
                          onAnswer={(answer) => answerRequest(entry.sender.username, answer)}
                        />
                      }
                    />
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
