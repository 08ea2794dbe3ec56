import { describe, expect, it } from "vitest";
import { ApiError } from "../core/api";
import type { WatchSaveBody } from "../core/api-types";
import { SaveQueue, type PendingSave } from "./pendingSaves";

const save = (episode: number, time: number): WatchSaveBody => ({
  anime_id: 7,
  number: episode,
  translation: "AniDUB",
  time,
  duration: 1420,
});

/** A stand-in service that can be cut off, or hold each answer until told. */
function fakeService() {
  const received: WatchSaveBody[] = [];
  const held: Array<() => void> = [];
  const svc = {
    received,
    down: false,
    status: 0,
    hold: false,
    release() {
      held.splice(0).forEach((go) => go());
    },
    send(body: WatchSaveBody): Promise<unknown> {
      return new Promise((resolve, reject) => {
        const answer = () => {
          if (svc.down) return reject(new ApiError("POST episodes/saves/save: no answer (Load failed)"));
          if (svc.status) return reject(new ApiError(`status ${svc.status}`, svc.status));
          received.push(body);
          resolve({});
        };
        if (svc.hold) held.push(answer);
        else answer();
      });
    },
  };
  return svc;
}

/** A queue on the fake service, a fake clock and a file kept in `disk`. */
function queueOn(svc: ReturnType<typeof fakeService>, disk: { saves?: PendingSave[] }, clock = { t: 1000 }) {
  return new SaveQueue({
    send: (b) => svc.send(b),
    load: async () => disk.saves ?? [],
    store: async (saves) => {
      disk.saves = saves;
    },
    now: () => clock.t,
  });
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const times = (bodies: WatchSaveBody[], episode: number) => bodies.filter((b) => b.number === episode).map((b) => b.time);

describe("progress saves while the service cannot be reached", () => {
  it("keep the newest per episode and send it once a request gets through", async () => {
    const svc = fakeService();
    const disk: { saves?: PendingSave[] } = {};
    const clock = { t: 1000 };
    const q = queueOn(svc, disk, clock);
    svc.down = true;
    for (const [episode, time] of [[3, 100], [3, 114], [4, 5], [3, 128]]) {
      clock.t += 14_100;
      q.submit(save(episode, time));
      await settle();
    }
    expect(svc.received).toEqual([]);
    expect(disk.saves?.map((p) => [p.body.number, p.body.time])).toEqual([[3, 128], [4, 5]]);
    svc.down = false;
    q.flush();
    await settle();
    await settle();
    expect(times(svc.received, 3)).toEqual([128]);
    expect(times(svc.received, 4)).toEqual([5]);
    expect(disk.saves).toEqual([]);
  });

  it("go out one at a time per episode, so an older save never lands after a newer one", async () => {
    const svc = fakeService();
    const q = queueOn(svc, {});
    svc.hold = true;
    q.submit(save(3, 100)); // on its way, slowly
    q.submit(save(3, 114));
    q.submit(save(3, 128)); // replaces 114, which never went out
    await settle();
    svc.release();
    await settle();
    svc.release();
    await settle();
    expect(times(svc.received, 3)).toEqual([100, 128]);
  });

  it("a save on its way that fails is not sent again once a newer one exists", async () => {
    const svc = fakeService();
    const q = queueOn(svc, {});
    svc.hold = true;
    svc.down = true;
    q.submit(save(3, 100));
    q.submit(save(3, 114));
    await settle();
    svc.release(); // 100 fails
    await settle();
    svc.down = false;
    svc.hold = false;
    q.flush();
    await settle();
    await settle();
    expect(times(svc.received, 3)).toEqual([114]);
  });

  it("outlive a restart; a save the new run made since for that episode wins", async () => {
    const svc = fakeService();
    const disk: { saves?: PendingSave[] } = {};
    const clock = { t: 1000 };
    const before = queueOn(svc, disk, clock);
    svc.down = true;
    before.submit(save(3, 600));
    before.submit(save(4, 40));
    await settle();
    expect(disk.saves).toHaveLength(2);

    svc.down = false;
    clock.t += 60_000;
    const after = queueOn(svc, disk, clock);
    after.submit(save(3, 20)); // episode 3 watched again from the start
    await settle();
    after.flush();
    await settle();
    await settle();
    expect(times(svc.received, 3)).toEqual([20]);
    expect(times(svc.received, 4)).toEqual([40]);
    expect(disk.saves).toEqual([]);
  });

  it.each([
    [400, "dropped", []],
    [503, "kept", [100]],
  ])("a save answered with status %d is %s", async (status, _fate, sentLater) => {
    const svc = fakeService();
    const q = queueOn(svc, {});
    svc.status = status;
    q.submit(save(3, 100));
    await settle();
    svc.status = 0;
    q.flush();
    await settle();
    await settle();
    expect(times(svc.received, 3)).toEqual(sentLater);
  });

  it("a malformed file of kept saves is ignored", async () => {
    const svc = fakeService();
    const disk = { saves: [{ at: "x" }, null, { at: 5, body: save(4, 40) }] as unknown as PendingSave[] };
    const q = queueOn(svc, disk);
    q.flush();
    await settle();
    await settle();
    expect(svc.received).toEqual([save(4, 40)]);
  });
});
