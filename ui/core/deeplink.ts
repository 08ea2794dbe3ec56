/** Interprets a link delivered while the UI runs. (Filled in with sign-in.) */
export function handleDeepLink(_payload: unknown): void {}
