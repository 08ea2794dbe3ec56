// The root view's start-up work, in its fixed order.
import { createEffect, createRoot, onCleanup, untrack } from "solid-js";
import { connectEventChannel } from "./channel";
import { handleDeepLink } from "./deeplink";
import { listen } from "./host";
import { startInputGuard } from "./InputGuard";
import { logError } from "./log";
import { initTokenStore, onTokensReloaded, readToken } from "./session";
import { restoreStoredValues } from "./storage";
import { userInfo } from "./state";
import { loadUser } from "./user";

export const DEEP_LINK_EVENT = "deep-link://new-url";

let channelStarted = false;

/** Test hook: forget that the event channel was started in this run. */
export function resetChannelStartedForTests(): void {
  channelStarted = false;
}

/** The user check (4) and the event channel start (6), as effects on `userInfo`. */
function startUserEffects(): void {
  // 4. User check: at once, and again whenever the user becomes absent.
  const userCheck = () => {
    if (!userInfo() && readToken("refresh")) {
      void loadUser().catch((err) => logError("loading the user failed", err));
    }
  };
  createEffect(userCheck);
  // The web view may have lost its own store while the mirror file kept the
  // session: once the restore has brought the tokens back, check again, so a
  // kept session is never answered with the sign-in screen.
  onCleanup(onTokensReloaded(() => untrack(userCheck)));
  // 6. Event channel: the first time a user is present, once per run.
  createEffect(() => {
    if (userInfo() && !channelStarted) {
      channelStarted = true;
      void connectEventChannel(false);
    }
  });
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

  // The token copies are read from the local store now, before the restore
  // below can change it, and unprotected by the host.
  const tokensReady = initTokenStore().catch((err) => logError("reading the stored session failed", err));

  // 3. Restore the local store; nothing waits for it.
  void restoreStoredValues().catch((err) => logError("restoring the local store failed", err));

  let stopped = false;
  let disposeEffects: (() => void) | undefined;
  stops.push(() => {
    stopped = true;
    disposeEffects?.();
  });
  void tokensReady.then(() => {
    if (stopped) return;
    createRoot((dispose) => {
      disposeEffects = dispose;
      startUserEffects();
    });
  });

  // 5. Deep links opened while the UI runs.
  try {
    stops.push(
      listen<unknown>(DEEP_LINK_EVENT, (payload) => {
        try {
          handleDeepLink(payload);
        } catch (err) {
          logError("handling a link failed", err);
        }
      }),
    );
  } catch (err) {
    logError("listening for links failed", err);
  }

  return () => {
    for (const stop of stops.reverse()) stop();
  };
}
