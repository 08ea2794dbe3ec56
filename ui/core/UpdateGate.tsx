import type { JSX } from "solid-js";

/**
 * Wraps the application: while an update is installed it shows only its
 * progress. No update check is wired yet, so it passes its content through.
 */
export function UpdateGate(props: { children: JSX.Element }) {
  return <>{props.children}</>;
}
