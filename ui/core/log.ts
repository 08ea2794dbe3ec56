// Developer-console logging. Failures are caught where they occur and
// written here; callers never pass credentials, sign-in secrets or links
// that carry them.

function describe(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === "string") return err;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

export function logError(context: string, err?: unknown): void {
  if (err === undefined) console.error(`[velmora] ${context}`);
  else console.error(`[velmora] ${context}: ${describe(err)}`);
}

export function logInfo(context: string, detail?: string): void {
  if (detail === undefined) console.info(`[velmora] ${context}`);
  else console.info(`[velmora] ${context}: ${detail}`);
}
