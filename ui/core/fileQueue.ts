// One queue per file: a read-modify-write of a JSON file starts only after
// the previous task on the same file has settled, so concurrent updates never
// overwrite each other's additions. Tasks on different files run freely.
const tails = new Map<string, Promise<void>>();

export function queueFileTask<T>(filename: string, task: () => Promise<T> | T): Promise<T> {
  const previous = tails.get(filename) ?? Promise.resolve();
  const run = previous.then(() => task());
  const tail = run.then(
    () => undefined,
    () => undefined,
  );
  tails.set(filename, tail);
  void tail.then(() => {
    if (tails.get(filename) === tail) tails.delete(filename);
  });
  return run;
}
