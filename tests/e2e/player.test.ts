import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { App, Profile } from './harness/app';
import { onPage, signInWithPassword } from './harness/flows';
import { fakeDiscord } from './harness/discord';
import { Service } from './harness/service';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Each sample episode stream has its own background hue (episode n plays stream ((n − 1) mod 4) + 1). */
const EPISODE_HUE: Record<number, number[]> = { 1: [0x1d, 0x35, 0x57], 2: [0x5b, 0x23, 0x33], 3: [0x2d, 0x6a, 0x4f] };

/** The colour of one pixel of a PNG file. */
function pixel(file: string, x: number, y: number): number[] {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-vf', `crop=1:1:${x}:${y}`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-']);
  return [...raw.subarray(0, 3)];
}

const PLAYER = '[data-testid=player-screen]';
const position = `(document.querySelector('[data-testid=player-video]')?.currentTime ?? -1)`;

describe('the player against the stand-in service', () => {
  let service: Service;
  let app: App;
  let discord: Awaited<ReturnType<typeof fakeDiscord>>;
  let token = '';
  const profile = new Profile();

  const pos = () => app.driver.execute<number>(`return ${position};`);
  const episode = () => app.driver.execute<string | null>(`return document.querySelector('${PLAYER}')?.getAttribute('data-episode') ?? null;`);
  /** The frame's colour left of the centre, clear of the burnt-in texts and the controls. */
  const frameHue = async (name: string) => pixel(await app.saveScreenshot(name), 150, 230);
  const near = (a: number[], b: number[]) => a.every((c, i) => Math.abs(c - b[i]) <= 24);
  const playingEpisode = async (n: number) => {
    await app.driver.waitFor(`document.querySelector('${PLAYER}')?.getAttribute('data-episode') === '${n}'`, 10_000, `episode ${n}`);
    try {
      await app.driver.waitFor(`${position} > 1`, 15_000, `episode ${n} to play`);
    } catch (e) {
      const v = await app.driver.execute(`const v = document.querySelector('[data-testid=player-video]');
        return JSON.stringify({ t: v.currentTime, rs: v.readyState, ns: v.networkState, paused: v.paused, err: v.error && v.error.code,
          src: v.currentSrc, msg: document.querySelector('[data-testid=player-message]').textContent,
          buffered: v.buffered.length ? [v.buffered.start(0), v.buffered.end(v.buffered.length - 1)] : [] });`);
      const reqs = ((await service.control('requests')) as Array<{ path: string; query: string; at: number; status: number }>)
        .filter((r) => !r.path.includes('__test')).map((r) => `${r.at.toFixed(2)} ${r.status} ${r.path}`);
      throw new Error(`${(e as Error).message}\n${v}\n${reqs.slice(-40).join('\n')}\n${app.driver.output().slice(-3000)}`);
    }
  };
  /** Seeks through the timeline: wakes the controls, then a real press at a share of its width. */
  const pressTimeline = async (share: number) => {
    const timeline = '[data-testid=player-timeline]';
    await app.pointAt(PLAYER);
    await app.driver.waitFor(`getComputedStyle(document.querySelector('${timeline}')).visibility === 'visible'`, 5000, 'the timeline');
    const width = await app.driver.execute<number>(`return document.querySelector('${timeline}').getBoundingClientRect().width;`);
    await app.pressAt(timeline, { x: width * (share - 0.5), y: 0 });
  };
  const openTitle = async (id: number) => {
    const done = await app.secondInstance([`velm://anime?id=${id}`]);
    expect(done.code).toBe(0);
    await app.driver.waitFor(onPage('anime'), 10_000, 'the title page');
  };

  beforeAll(async () => {
    service = await Service.start();
    const ipcDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-discord-'));
    discord = await fakeDiscord(ipcDir);
    process.env.VELMORA_DISCORD_IPC_DIR = ipcDir;
    try {
      app = await App.launch({ service: service.origin, profile });
    } finally {
      delete process.env.VELMORA_DISCORD_IPC_DIR;
    }
    await signInWithPassword(app);
    // Title 1 is watched in AniDUB (1080p, 720p and 360p streams).
    await app.driver.execute(`localStorage.setItem('translation_1', 'AniDUB');`);
    const login = await service.api<{ accessToken: string }>('POST', 'app2/auth/login', { username: 'demo', password: 'velmora-demo' });
    token = login.body.accessToken;
    await service.control('requests', { clear: true });
  }, 60_000);

  afterAll(async () => {
    await app?.close();
    await discord?.close();
    await service?.stop();
  });

  it('an episode pressed on the title page plays, showing that episode', async () => {
    await openTitle(1);
    await app.driver.waitFor('document.querySelectorAll("[data-testid=title-episode]").length > 1', 10_000, 'the episode rows');
    // The page with episodes has the decoders loaded, by a clip that leaves nothing behind.
    await app.driver.waitFor('performance.getEntriesByName("velmora:decoders-loaded").length === 1', 10_000, 'the decoders loaded');
    expect(await app.driver.execute<number>('return document.querySelectorAll("video").length;')).toBe(0);
    // Notes the position at which the skip prompt first shows.
    await app.driver.execute(`window.__promptAt = null;
      new MutationObserver((_, obs) => {
        if (document.querySelector('[data-testid=skip-prompt]')) {
          window.__promptAt = document.querySelector('[data-testid=player-video]').currentTime;
          obs.disconnect();
        }
      }).observe(document.body, { childList: true, subtree: true });`);
    await app.click('[data-testid=title-episode]');
    await app.driver.waitFor(onPage('player'), 5000, 'the player');
    await playingEpisode(1);
    const first = await pos();
    await app.driver.waitFor(`${position} > ${first + 1}`, 6000, 'the position to advance');
    expect(await app.driver.execute(`return document.querySelector('${PLAYER}').getAttribute('data-translation');`)).toBe('AniDUB');
    expect(near(await frameHue('player-episode-1'), EPISODE_HUE[1]), 'the frame of episode 1').toBe(true);
  });

  it('sends the player activity line to Discord', async () => {
    const title = (await service.api<Array<{ titles: { russian: string }; uhd?: boolean }>>('GET', 'anime/ids?ids=1')).body[0];
    const details = `Смотрит ${[...title.titles.russian].slice(0, 32).join('')}${title.uhd ? ' в 4К' : ''}`;
    const activities = () => discord.frames.filter((f) => f.op === 1).map((f) => f.body.args.activity);
    for (let i = 0; i < 50 && !activities().some((a) => a.state === '1 серия (AniDUB)'); i++) await sleep(100);
    expect(activities()).toContainEqual(expect.objectContaining({ details, state: '1 серия (AniDUB)' }));
  });

  it('offers the opening 2 s before it, and "Пропустить" lands at its end', async () => {
    const moments = (await service.api<Array<{ from: number; to: number; translation: string; moderated: boolean }>>('GET', 'skips/find/1/1')).body;
    const opening = moments.find((m) => m.translation === 'AniDUB' && m.moderated)!;
    const offeredAt = await app.driver.waitFor<number>('window.__promptAt', 15_000, 'the skip prompt');
    expect(offeredAt).toBeGreaterThanOrEqual(opening.from - 2.5);
    expect(offeredAt).toBeLessThan(opening.from);
    await app.saveScreenshot('player-skip-prompt');
    await app.clickControl('[data-testid=skip-skip]');
    await app.driver.waitFor(`Math.abs(${position} - ${opening.to}) < 1.5`, 5000, 'the position at the end of the opening');
    await app.driver.waitFor('!document.querySelector("[data-testid=skip-prompt]")', 5000, 'the prompt to hide after the moment');
  });

  it('a quality picked in the menu plays that stream and keeps the position within 2 s', async () => {
    await app.clickControl('[data-testid=player-settings]');
    await app.driver.waitFor('!!document.querySelector("[data-testid=settings-panel]")', 5000, 'the settings menu');
    await app.clickControl('[data-testid=panel-quality]', { wake: '[data-testid=settings-panel]' });
    await app.driver.waitFor('document.querySelectorAll("[data-testid=quality-row]").length === 3', 3000, 'the quality rows');
    await app.saveScreenshot('player-quality-menu');
    const label = await app.driver.execute<string>('return document.querySelectorAll("[data-testid=quality-row]")[2].textContent;');
    const height = Number(/(\d+)/.exec(label)?.[1]);
    const playlist = (p: string) => /^\/media\/hls\/e1\/\d+\.m3u8$/.test(p);
    const requests = async () => ((await service.control('requests')) as Array<{ path: string; at: number }>)
      .filter((r) => r.path.startsWith('/media/hls/')).sort((a, b) => a.at - b.at);
    const playing = (await requests()).filter((r) => playlist(r.path)).at(-1)?.path;
    expect(playing, 'a stream plays before the change').toMatch(/\.m3u8$/);
    expect(playing, 'the row picked is another stream').not.toBe(`/media/hls/e1/${height}.m3u8`);
    // What the service saw before the press (kept: a later test reads the log from the start).
    const seenBefore = (await requests()).length;
    // The position at the press itself (a real click takes a while on a busy machine).
    await app.driver.execute(`window.__atPress = null;
      document.querySelectorAll('[data-testid=quality-row]')[2].addEventListener('click',
        () => { window.__atPress = ${position}; }, { capture: true, once: true });`);
    await app.clickControl('[data-testid=quality-row]', { index: 2, wake: '[data-testid=settings-panel]' });
    await app.driver.waitFor(`${position} > 0 && !document.querySelector("[data-testid=settings-panel]")`, 5000, 'the new quality');
    const before = await app.driver.execute<number>('return window.__atPress;');
    expect(Math.abs((await pos()) - before)).toBeLessThan(2);
    // The service saw the picked stream's playlist after the click, then its segments only.
    let after: Array<{ path: string; at: number }> = [];
    for (let i = 0; i < 100; i++) {
      after = (await requests()).slice(seenBefore);
      const from = after.findIndex((r) => r.path === `/media/hls/e1/${height}.m3u8`);
      if (from >= 0 && after.slice(from).some((r) => r.path.endsWith('.ts'))) break;
      await sleep(100);
    }
    const from = after.findIndex((r) => r.path === `/media/hls/e1/${height}.m3u8`);
    expect(from, `the ${height} stream's playlist requested after the click`).toBeGreaterThanOrEqual(0);
    const segments = after.slice(from).filter((r) => r.path.endsWith('.ts')).map((r) => r.path);
    expect(segments.length).toBeGreaterThan(0);
    for (const seg of segments) expect(seg).toMatch(new RegExp(`^/media/hls/e1/${height}_\\d+\\.ts$`));
    expect(after.slice(from).filter((r) => playlist(r.path)).map((r) => r.path)).toEqual([`/media/hls/e1/${height}.m3u8`]);
    expect(await app.driver.execute('return !!document.querySelector("[data-testid=player-quality-badge]");')).toBe(false);
  });

  it('saves the position about 14 s after the start', async () => {
    const requests = async () => (await service.control('requests')) as Array<{ method: string; path: string; at: number }>;
    let saves: Array<{ at: number }> = [];
    for (let i = 0; i < 200 && saves.length === 0; i++) {
      saves = (await requests()).filter((r) => r.method === 'POST' && r.path.endsWith('episodes/saves/save'));
      if (saves.length === 0) await sleep(100);
    }
    const started = (await requests()).find((r) => r.path.includes('kodik/additional/1/1'))!;
    // `at` is in seconds; the timer starts with the choice, just before the resolution's request.
    const after = (saves[0].at - started.at) * 1000;
    expect(after).toBeGreaterThan(13_000);
    expect(after).toBeLessThan(15_500);
    const saved = (await service.api<Array<{ time: number; episode: { number: number } }>>('GET', 'episodes/saves/anime/1?size=1', undefined, token)).body[0];
    expect(saved.time).toBeGreaterThan(0);
  });

  it('the next-episode button plays episode 2 in the same translation', async () => {
    expect(await app.text('[data-testid=player-next]')).toContain('2 серия');
    await app.clickControl('[data-testid=player-next]');
    await playingEpisode(2);
    expect(await app.driver.execute(`return document.querySelector('${PLAYER}').getAttribute('data-translation');`)).toBe('AniDUB');
    expect(near(await frameHue('player-episode-2'), EPISODE_HUE[2]), 'the frame of episode 2').toBe(true);
  });

  it('at the end of an episode a countdown starts the next one; cancelling it stays', async () => {
    await pressTimeline(0.97);
    await app.driver.waitFor('!!document.querySelector("[data-testid=player-next-countdown]")', 10_000, 'the countdown');
    await app.saveScreenshot('player-next-countdown');
    await playingEpisode(3);
    await pressTimeline(0.97);
    await app.driver.waitFor('!!document.querySelector("[data-testid=player-next-countdown]")', 10_000, 'the second countdown');
    await app.clickControl('[data-testid=player-next-cancel]');
    expect(await app.exists('[data-testid=player-next-countdown]')).toBe(false);
    // The countdown would have ended in 5 s: the episode ending well after that is the sign it was cancelled.
    await app.driver.waitFor('(() => { const v = document.querySelector("[data-testid=player-video]"); return v.ended || v.currentTime >= v.duration - 0.3; })()',
      15_000, 'the end of episode 3');
    expect(await episode()).toBe('3');
  });

  it('the title page\'s watch button resumes at the position stored on leaving', async () => {
    // Mid-episode: a position near the end would open the next episode instead.
    await pressTimeline(0.4);
    await app.driver.waitFor(`${position} > 20`, 10_000, 'the jump to the middle');
    const left = await pos();
    await app.click('[data-testid=titlebar-home]');
    await app.driver.waitFor(onPage('index'), 5000, 'the home page');
    const latest = async () => (await service.api<Array<{ time: number; episode: { number: number } }>>('GET', 'episodes/saves/anime/1?size=1', undefined, token)).body[0];
    let saved = await latest();
    for (let i = 0; i < 20 && Math.abs(saved.time - left) > 3; i++) saved = (await sleep(100), await latest());
    expect(saved.episode.number).toBe(3);
    expect(Math.abs(saved.time - left)).toBeLessThan(3);
    await openTitle(1);
    await app.driver.waitFor('!!document.querySelector("[data-testid=title-watch]")', 10_000, 'the watch button');
    await app.click('[data-testid=title-watch]');
    await app.driver.waitFor(onPage('player'), 5000, 'the player');
    await app.driver.waitFor(`document.querySelector('${PLAYER}')?.getAttribute('data-episode') === '${saved.episode.number}'`, 10_000, 'the saved episode');
    await app.driver.waitFor(`${position} >= ${saved.time - 0.5}`, 15_000, 'the saved position');
    expect(await pos()).toBeLessThan(saved.time + 3);
  });
});
