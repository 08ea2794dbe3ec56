import { onCleanup, onMount, Show, type Component } from "solid-js";
import { AccountSwitchDialog } from "./AccountSwitchDialog";
import { InputGuard } from "./InputGuard";
import { PageFrame } from "./PageFrame";
import { SignIn } from "./SignIn";
import { TitleBar } from "./TitleBar";
import { UpdateGate } from "./UpdateGate";
import { compactPlayer } from "./compact";
import { fullscreen, userInfo } from "./state";
import { runStartup } from "./startup";
import { loadUser } from "./user";

/**
 * The root view: title bar, update gate, input guard, and either the page
 * frame (signed in) or the sign-in screen.
 */
export function Root(props: { pages: Record<string, Component> }) {
  // Drawn once with no user, then the start-up runs.
  onMount(() => {
    const stop = runStartup();
    onCleanup(stop);
  });
  return (
    <div class="app" classList={{ fullscreen: fullscreen(), compact: compactPlayer() }}>
      <Show when={!fullscreen() && !compactPlayer()}>
        <TitleBar />
      </Show>
      <UpdateGate>
        <InputGuard />
        <Show when={userInfo()} fallback={<SignIn onSignedIn={loadUser} />}>
          <PageFrame pages={props.pages} />
        </Show>
        <AccountSwitchDialog />
      </UpdateGate>
    </div>
  );
}
