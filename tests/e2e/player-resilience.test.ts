import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { App, Profile } from './harness/app';
import { onPage, signInWithPassword } from './harness/flows';
import { Service } from './harness/service';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

const VIDEO = `document.querySelector('[data-testid=player-video]')`;
const position = `(${VIDEO}?.currentTime ?? -1)`;
const OFFLINE_TEXT = 'Нет соединения. Повторим, как только сеть вернётся.';

interface Logged { method: string; path: string; status: number; at: number }

describe('the player when its media pipeline is rebuilt or the network is lost', () => {
  let service: Service;
  let app: App;
  let token = '';

  const pos = () => app.driver.execute<number>(`return ${position};`);
  const paused = () => app.driver.execute<boolean>(`return ${VIDEO}.paused;`);
  const requests = async () => (await service.control('requests')) as Logged[];
  const keyUp = (key: string) => app.driver.execute(
    `window.dispatchEvent(new KeyboardEvent('keydown', { key: arguments[0] }));
     window.dispatchEvent(new KeyboardEvent('keyup', { key: arguments[0] }));`, key);
  /** Seeks through the timeline, as a pointer press at a share of its width. */
  const pressTimeline = (share: number) => app.driver.execute(
    `const bar = document.querySelector('[data-testid=player-timeline]');
     const r = bar.getBoundingClientRect();
     bar.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, clientX: r.left + r.width * arguments[0], clientY: r.top + 2 }));
     bar.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, clientX: r.left + r.width * arguments[0], clientY: r.top + 2 }));`,
    share);
  /** Where the media has moved on to after `ms`, as [before, after]. */
  const moved = async (ms: number) => {
    const before = await pos();
    await sleep(ms);
    return [before, await pos()];
  };

  beforeAll(async () => {
    service = await Service.start();
    app = await App.launch({ service: service.origin, profile: new Profile() });
    await signInWithPassword(app);
    await app.driver.execute(`localStorage.setItem('translation_1', 'AniDUB');`);
    token = await service.tokenOf('demo');
    const done = await app.secondInstance(['velm://anime?id=1']);
    expect(done.code).toBe(0);
    await app.driver.waitFor(onPage('anime'), 10_000, 'the title page');
    await app.driver.waitFor('document.querySelectorAll("[data-testid=title-episode]").length > 1', 10_000, 'the episode rows');
    await app.click('[data-testid=title-episode]');
    await app.driver.waitFor(onPage('player'), 5000, 'the player');
    await app.driver.waitFor(`${position} > 2`, 30_000, 'episode 1 to play');
  }, 90_000);

  afterAll(async () => {
    await app?.close();
    await service?.stop();
  });

  it('a pause made while a seek is under way holds through the rebuild of a stuck seek; playing goes on through one', async () => {
    // WebKit's pipeline at times never finishes a seek: the element keeps
    // reporting `seeking` and never fires `seeked`, and after 3 s the player
    // rebuilds the pipeline. Here the element is made to look so while a
    // real seek runs.
    const seekStuckAndRebuild = async (thenPause: boolean) => {
      await app.driver.execute(
        `const v = ${VIDEO};
         window.__rebuilt = false;
         v.addEventListener('loadstart', () => { window.__rebuilt = true; }, { once: true });
         Object.defineProperty(v, 'seeking', { configurable: true, get: () => true });
         window.__holdSeeked = (e) => e.stopPropagation();
         window.addEventListener('seeked', window.__holdSeeked, true);
         const to = Math.floor(v.currentTime) + 4; // data the media already holds
         const bar = document.querySelector('[data-testid=player-timeline]');
         const r = bar.getBoundingClientRect();
         const x = r.left + r.width * (to / v.duration);
         bar.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, clientX: x, clientY: r.top + 2 }));
         bar.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, clientX: x, clientY: r.top + 2 }));
         window.__seekTarget = to;`);
      if (thenPause) await keyUp(' ');
      // Where the media stands while its seek hangs, before the rebuild 3 s on.
      await sleep(1000);
      const standing = await pos();
      await app.driver.waitFor('window.__rebuilt', 15_000, 'the rebuild of the media pipeline');
      await app.driver.execute(`delete ${VIDEO}.seeking; window.removeEventListener('seeked', window.__holdSeeked, true);`);
      return standing;
    };

    const standing = await seekStuckAndRebuild(true);
    const target = await app.driver.execute<number>('return window.__seekTarget;');
    await app.driver.waitFor(`${VIDEO}.readyState >= 1`, 15_000, 'the rebuilt media');
    await sleep(2000);
    const [before, after] = await moved(2500);
    expect(await paused()).toBe(true);
    expect(after).toBe(before);
    expect(Math.abs(after - standing)).toBeLessThan(1.5);

    await keyUp(' ');
    await app.driver.waitFor(`${position} > ${target + 1}`, 15_000, 'playing again');
    await seekStuckAndRebuild(false);
    await app.driver.waitFor(`${position} > ${(await pos()) + 2}`, 20_000, 'playing on after the rebuild');
    expect(await paused()).toBe(false);
  });

  it('a lost network stalls the episode; once it is back, playback goes on by itself from there, and the saves kept meanwhile arrive', async () => {
    await app.driver.waitFor(`${position} > 2 && !${VIDEO}.paused`, 15_000, 'the episode playing');
    await service.control('requests', { clear: true });
    await service.control('offline', { on: true });
    const lostAt = Date.now();
    // Past what the media holds, so it runs out at once (as it would a little
    // later anyway); hls.js then retries for a while on its own and gives up.
    await pressTimeline(0.75);
    await app.driver.waitFor(
      `document.querySelector('[data-testid=player-message]').textContent === ${JSON.stringify(OFFLINE_TEXT)}`,
      150_000, 'the message of a lost connection');
    expect(await app.exists('[data-testid=player-retry]')).toBe(true);
    let [before, stalledAt] = await moved(1500);
    for (let i = 0; i < 20 && before !== stalledAt; i++) [before, stalledAt] = await moved(1500);
    expect(stalledAt, 'the media stalled').toBe(before);
    // Still lost for the first retries.
    await sleep(8000);
    const cut = (await requests()).filter((r) => r.status === 0);
    expect(cut.some((r) => r.method === 'POST' && r.path.endsWith('episodes/saves/save')), 'a save made during the outage').toBe(true);
    expect(cut.some((r) => r.path.startsWith('/media/')), 'media asked for during the outage').toBe(true);
    expect(await pos()).toBe(stalledAt);

    await service.control('offline', { on: false });
    const backAt = Date.now();
    await app.driver.waitFor(`${position} > ${stalledAt + 2}`, 40_000, 'playback to go on by itself');
    const resumedAfter = Date.now() - backAt;
    expect(resumedAfter).toBeLessThan(35_000);
    await app.driver.waitFor('!document.querySelector("[data-testid=player-retry]")', 5000, 'the retry button to go');
    // The save kept from the outage (the stalled position, or a later one) is on the service.
    let saved = { time: -1, episode: { number: 0 } };
    for (let i = 0; i < 50 && saved.time < Math.floor(stalledAt); i++) {
      saved = (await service.api<Array<typeof saved>>('GET', 'episodes/saves/anime/1?size=1', undefined, token)).body[0];
      if (saved.time < Math.floor(stalledAt)) await sleep(200);
    }
    expect(saved.episode.number).toBe(1);
    expect(saved.time).toBeGreaterThanOrEqual(Math.floor(stalledAt));
    console.info(`lost for ${((backAt - lostAt) / 1000).toFixed(0)} s; stalled at ${stalledAt.toFixed(1)} s; ` +
      `playing again ${(resumedAfter / 1000).toFixed(1)} s after the network came back`);
  }, 240_000);
});
