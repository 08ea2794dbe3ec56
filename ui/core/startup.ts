// The root view's start-up work, in its fixed order.
import { createEffect, createRoot, onCleanup, untrack } from "solid-js";
import { closeEventChannel, connectEventChannel } from "./channel";
import { listenForClose, onWindowClosing } from "./closing";
import { handleDeepLink } from "./deeplink";
import { invoke, listen } from "./host";
import { startInputGuard } from "./InputGuard";
import { startKeyboardActivation } from "./keyboardActivation";
import { logError } from "./log";
import {
  currentSessionEpoch,
  initTokenStore,
  onSessionChanged,
  onTokensReloaded,
  readToken,
  tokenStoreReady,
  tokenWritesSettled,
} from "./session";
import { mirrorWritten, restoreStoredValues } from "./storage";
import { userInfo } from "./state";
import { loadUser } from "./user";

export const DEEP_LINK_EVENT = "deep-link://new-url";

/** The session the event channel was opened for; absent while it is closed. */
let channelSession: number | undefined;

/** Test hook: forget which session the event channel was opened for. */
export function resetChannelSessionForTests(): void {
  channelSession = undefined;
}

/** Opens the event channel for the current session, unless it is already open for it. */
function openChannelForSession(): void {
  const epoch = currentSessionEpoch();
  if (channelSession === epoch) return;
  channelSession = epoch;
  void connectEventChannel(false);
}

/**
 * The user check (4) and the event channel (6), as effects on `userInfo` and
 * the session. The answer gives the first user check, which settles once the
 * cached user is shown (settled at once when there was no session); ask it
 * after the effects have first run.
 */
function startUserEffects(): () => Promise<void> {
  // 4. User check: at once, and again whenever the user becomes absent.
  let firstCheck: Promise<void> | undefined;
  const userCheck = () => {
    if (!userInfo() && readToken("refresh")) {
      const check = loadUser().catch((err) => logError("loading the user failed", err));
      firstCheck ??= check;
    }
  };
  createEffect(userCheck);
  // The web view may have lost its own store while the mirror file kept the
  // session: once the restore has brought the tokens back, check again, so a
  // kept session is never answered with the sign-in screen.
  onCleanup(onTokensReloaded(() => untrack(userCheck)));
  // 6. Event channel: one per session, opened the first time a user is
  // present in it. It speaks for that session only: when the session ends
  // or is replaced it is closed, and a session that replaced another while
  // a user is shown gets its own channel at once.
  createEffect(() => {
    if (userInfo()) untrack(openChannelForSession);
  });
  onCleanup(
    onSessionChanged(() => {
      if (channelSession !== undefined) {
        channelSession = undefined;
        closeEventChannel();
      }
      if (untrack(userInfo) && readToken("refresh")) openChannelForSession();
    }),
  );
  return () => firstCheck ?? Promise.resolve();
}

/** Asks the host for the link the application was started with and handles it, unless `superseded`. */
async function followStartLink(superseded: () => boolean): Promise<void> {
  let link: unknown;
  try {
    link = await invoke<unknown>("deep_link_get_current");
  } catch (err) {
    logError("asking for the start link failed", err);
    return;
  }
  if (superseded() || typeof link !== "string" || link === "") return;
  try {
    handleDeepLink([link]);
  } catch (err) {
    logError("handling a link failed", err);
  }
}

/**
 * Runs the start-up: input guard, (update gate is a view), restore of the
 * local store (not awaited), user check, deep-link listener, event channel
 * start once per run. Returns a function that stops what it started.
 */
export function runStartup(): () => void {
  const stops: Array<() => void> = [];

  // 1. Input guard, for the whole run.
  stops.push(startInputGuard());
  stops.push(startKeyboardActivation());

  // The token copies are read from the local store now, before the restore
  // below can change it, and unprotected by the host.
  const tokensReady = initTokenStore().catch((err) => logError("reading the stored session failed", err));

  // 3. Restore the local store; nothing but the links below waits for it.
  const restored = restoreStoredValues().catch((err) => logError("restoring the local store failed", err));
  // Whether a session exists is known once the stored copies are read and
  // whatever the restore brought back is in place: links wait for that.
  const linksReady = Promise.all([tokensReady, restored]).then(() => tokenStoreReady());

  let stopped = false;
  let disposeEffects: (() => void) | undefined;
  stops.push(() => {
    stopped = true;
    disposeEffects?.();
  });
  // A link handed over while the UI runs is newer than the one the application was started with.
  let linkHandedOver = false;
  void tokensReady
    .then(() => {
      if (stopped) return;
      const firstUserCheck = createRoot((dispose) => {
        disposeEffects = dispose;
        return startUserEffects();
      });
      return firstUserCheck();
    })
    .then(() => {
      // The link that started the application: asked for once, when the session
      // and the cached user are known, and handled as a handed-over link.
      if (!stopped && !linkHandedOver) return followStartLink(() => stopped || linkHandedOver);
    });

  // 5. Deep links opened while the UI runs.
  try {
    stops.push(
      listen<unknown>(DEEP_LINK_EVENT, (payload) => {
        linkHandedOver = true;
        void linksReady.then(() => {
          if (stopped) return;
          try {
            handleDeepLink(payload);
          } catch (err) {
            logError("handling a link failed", err);
          }
        });
      }),
    );
  } catch (err) {
    logError("listening for links failed", err);
  }

  // The window's close request: the page finishes its last work first.
  try {
    stops.push(listenForClose());
    // A sign-in or sign-out just made still reaches the disk: the token
    // copies are protected one after another before they are stored.
    stops.push(onWindowClosing(() => tokenWritesSettled().then(() => mirrorWritten())));
  } catch (err) {
    logError("listening for the window's close failed", err);
  }

  return () => {
    for (const stop of stops.reverse()) stop();
  };
}
