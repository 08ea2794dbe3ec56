import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { App, Profile } from './harness/app';
import { onPage, signInWithPassword, typeInto } from './harness/flows';
import { fakeDiscord } from './harness/discord';
import { Service } from './harness/service';
import { freePort } from './harness/webdriver';

const HEADINGS_FILLED = `(() => {
  const blocks = [...document.querySelectorAll('[data-testid=home-block]')];
  return blocks.length === 4 && blocks.every((b) => b.querySelectorAll('[data-testid=title-card]').length > 0);
})()`;

/** The poster's average colour, computed the way the title page does, from the same file. */
function averageColour(file: string): string {
  // 300 × 424 is sampled at 71 × 100, without smoothing.
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-vf', 'scale=71:100:flags=neighbor',
    '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-']);
  const sums = [0, 0, 0];
  for (let i = 0; i < raw.length; i += 3) for (let c = 0; c < 3; c++) sums[c] += raw[i + c] ** 2;
  const n = raw.length / 3;
  return '#' + sums.map((s) => Math.round(Math.sqrt(s / n)).toString(16).padStart(2, '0')).join('');
}

const channels = (hex: string) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));

describe('catalogue against the stand-in service', () => {
  let service: Service;
  let app: App | undefined;
  const profile = new Profile();

  beforeAll(async () => { service = await Service.start(); });
  afterAll(async () => { await service?.stop(); });
  afterEach(async () => {
    await app?.close();
    app = undefined;
    await service.control('clear');
  });

  it('fills the four home blocks from the service and sends the home activity to Discord', async () => {
    const ipcDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-discord-'));
    const discord = await fakeDiscord(ipcDir);
    process.env.VELMORA_DISCORD_IPC_DIR = ipcDir;
    try {
      app = await App.launch({ service: service.origin, profile });
    } finally {
      delete process.env.VELMORA_DISCORD_IPC_DIR;
    }
    await signInWithPassword(app);
    await app.driver.waitFor(onPage('index'));
    const headings = await app.driver.execute<string[]>(
      'return [...document.querySelectorAll("[data-testid=home-block-heading]")].map((h) => h.textContent.trim());');
    expect(headings).toHaveLength(4);
    await app.driver.waitFor(HEADINGS_FILLED, 15_000, 'four filled blocks');
    await app.driver.executeAsync('document.fonts.ready.then(() => setTimeout(arguments[0], 800))');
    await app.saveScreenshot('home');

    const activity = discord.frames.find((f) => f.op === 1);
    expect(discord.frames[0]).toMatchObject({ op: 0, body: { v: 1 } });
    expect(activity?.body).toMatchObject({
      cmd: 'SET_ACTIVITY',
      args: { activity: { details: 'Смотрит аниме в 4К', state: 'на 127.0.0.1', assets: { large_image: 'your_image_key' } } },
    });
    expect(String(activity?.body.nonce)).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await discord.close();
  });

  it('with the service stopped, a restart draws the cached blocks at once, marks still turning', async () => {
    // The profile of the first test holds the session and the block files.
    for (let n = 0; n < 4; n++) expect(fs.existsSync(path.join(profile.cacheDir(), `home_${n}.json`))).toBe(true);
    // Nothing listens on this port: every request fails at once.
    app = await App.launch({ service: `http://127.0.0.1:${await freePort()}`, profile });
    await app.driver.waitFor(HEADINGS_FILLED, 5000, 'the cached blocks');
    // Each block's failed request has been handled (the page reports it) and its mark stays.
    for (let i = 0; i < 100 && app.pageConsole().filter((l) => /loading the block .* failed/.test(l)).length < 4; i++) {
      await new Promise((r) => setTimeout(r, 100));
    }
    expect(app.pageConsole().filter((l) => /loading the block .* failed/.test(l))).toHaveLength(4);
    const marks = await app.driver.execute<number>(
      'return document.querySelectorAll("[data-testid=home-block-heading] [data-testid=loading-mark]").length;');
    expect(marks).toBe(4);

    // The marks the page draws: each turns once a second, and within its 2 s
    // cycle its visible part grows from nothing to the full ring in quarter steps.
    const mark = await app.driver.execute<{ turn: number; shown: number[] }>(`
      const mark = document.querySelector('[data-testid=home-block-heading] [data-testid=loading-mark]');
      const turn = mark.querySelector('svg').getAnimations()[0];
      const ring = mark.querySelector('circle');
      const grow = ring.getAnimations()[0];
      grow.pause();
      const shown = [];
      for (const t of [0, 200, 600, 1000, 1400, 1799, 2000, 2300]) {
        grow.currentTime = t;
        shown.push(parseFloat(getComputedStyle(ring).strokeDasharray));
      }
      grow.play();
      return { turn: turn.effect.getComputedTiming().duration, shown };`);
    expect(mark).toEqual({ turn: 1000, shown: [0, 0, 25, 50, 75, 100, 0, 0] });
  });

  it('opens a cached title at once and tints the page with the poster colour', async () => {
    app = await App.launch({ service: service.origin, profile });
    await app.driver.waitFor(HEADINGS_FILLED);
    const id = await app.driver.execute<string>(
      'return document.querySelector("[data-testid=title-card]").getAttribute("data-anime-id");');
    // The title's answer (anime/ids?ids=N) is held back: what shows first is the cached copy.
    await service.control('requests', { clear: true });
    await service.control('delay', { endpoint: 'anime/ids', ms: 8000 });
    const clickedAt = Date.now() / 1000;
    await app.click(`[data-testid=title-card][data-anime-id="${id}"] [data-testid=title-card-info]`);
    await app.driver.waitFor('document.querySelector("[data-testid=title-name]")?.textContent.length > 0', 3000,
      'the cached title');
    type Logged = { path: string; query: string; at: number };
    // Requests the title page made (the log's `at` is when a request arrived, on this machine's clock).
    const titleAnswers = async () => ((await service.control('requests')) as Logged[])
      .filter((r) => r.path === '/api/anime/ids' && new URLSearchParams(r.query).get('ids') === id && r.at >= clickedAt);
    // The service logs a request once answered: one of the title's is still held while its cached copy shows.
    const early = (await titleAnswers()).length;
    let answered: Logged[] = [];
    for (let i = 0; i < 150 && answered.length <= early; i++) {
      answered = await titleAnswers();
      if (answered.length <= early) await new Promise((r) => setTimeout(r, 100));
    }
    expect(answered.length, 'the title request the page made, answered after the hold').toBeGreaterThan(early);
    const expected = channels(averageColour(path.join(service.mediaDir(), 'posters', 'v', `${id}.jpg`)));
    const near = (hex: string | null) => !!hex && channels(hex).every((c, i) => Math.abs(c - expected[i]) <= 8);
    let tint: string | null = null;
    for (let i = 0; i < 100 && !near(tint); i++) {
      tint = await app.driver.execute<string | null>(
        'return document.querySelector("[data-testid=title-page]")?.getAttribute("data-tint") ?? null;');
      if (!near(tint)) await new Promise((r) => setTimeout(r, 100));
    }
    expect(tint, 'the page tint follows the poster colour').toSatisfy(near);
    await app.saveScreenshot('title');
  });

  it('finds a title by part of its Russian name', async () => {
    app = await App.launch({ service: service.origin, profile });
    await app.click('[data-testid=nav-search]');
    await app.driver.waitFor(onPage('search'));
    await typeInto(app, '[data-testid=search-input]', 'туман');
    await app.driver.waitFor(
      '[...document.querySelectorAll("[data-testid=search-results] [data-testid=title-card]")].some((c) => /туман/i.test(c.textContent))',
      10_000, 'a result');
  });

  it('lists a title in the library after a save made through the API', async () => {
    const login = await service.api<{ accessToken: string }>('POST', 'app2/auth/login',
      { username: 'demo', password: 'velmora-demo' });
    const saved = await service.api('POST', 'episodes/saves/save',
      { anime_id: 17, number: 2, translation: 'AniDUB', time: 125, duration: 1420 }, login.body.accessToken);
    expect(saved.status).toBeLessThan(300);
    app = await App.launch({ service: service.origin, profile });
    await app.click('[data-testid=nav-my]');
    await app.driver.waitFor(onPage('my'));
    await app.driver.waitFor('!!document.querySelector("[data-testid=library-grid] [data-testid=title-card][data-anime-id=\\"17\\"]")',
      10_000, 'title 17 in the library');
    const first = await app.driver.execute<string>(
      'return document.querySelector("[data-testid=library-grid] [data-testid=title-card]").getAttribute("data-anime-id");');
    expect(first).toBe('17');
  });
});
