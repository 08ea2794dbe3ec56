// A small set of listeners: added with an unsubscribe function, called in turn;
// one that throws is logged and does not stop the others.
import { logError } from "./log";

export interface Listeners {
  add(listener: () => void): () => void;
  emit(): void;
}

export function createListeners(what: string): Listeners {
  const list: Array<() => void> = [];
  return {
    add(listener) {
      list.push(listener);
      return () => {
        const i = list.indexOf(listener);
        if (i >= 0) list.splice(i, 1);
      };
    },
    emit() {
      for (const listener of [...list]) {
        try {
          listener();
        } catch (err) {
          // The message only: a listener's error may quote what it was handling.
          logError(`${what} failed`, err instanceof Error ? err.message : undefined);
        }
      }
    },
  };
}
