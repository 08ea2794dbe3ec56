import fs from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { App, Profile } from './harness/app';
import { onPage, signInWithPassword } from './harness/flows';
import { Service } from './harness/service';

const ROW = '[data-testid=download-row]';
const VIDEO = `document.querySelector('[data-testid=player-video]')`;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Polls `probe` until it gives a value, for up to `ms`. */
async function eventually<T>(probe: () => Promise<T | undefined> | T | undefined, ms: number, what: string): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(250);
  }
}

describe('downloads against the stand-in service', () => {
  let service: Service;
  let app: App;
  const profile = new Profile();
  const offlineDir = () => path.join(profile.dataHome, 'app.velmora.desktop', 'offline');
  /** Title 1's AniDUB translation id on the stand-in. */
  let anidub = 0;

  const openTitle = async (id: number) => {
    const done = await app.secondInstance([`velm://anime?id=${id}`]);
    expect(done.code).toBe(0);
    await app.driver.waitFor(onPage('anime'), 10_000, 'the title page');
    await app.driver.waitFor(`document.querySelectorAll('[data-testid=title-episode-download]').length > 0`, 10_000, 'the episodes');
  };
  const openDownloads = async () => {
    await app.click('[data-testid=nav-downloads]');
    await app.driver.waitFor(onPage('downloads'), 10_000, 'the downloads page');
  };
  /** Keeps what the page writes to its console, for the report of a failed playback. */
  const captureConsole = () =>
    app.driver.execute(`window.__logs = []; for (const k of ['error', 'warn', 'info', 'log']) { const o = console[k]; console[k] = (...a) => { window.__logs.push(k + ' ' + a.map((x) => { try { return x instanceof Error ? x.message : typeof x === 'string' ? x : JSON.stringify(x); } catch { return String(x); } }).join(' ').slice(0, 300)); o.apply(console, a); }; }`);
  /** Waits for `condition` on the player's media; when it does not come, says what the media did. */
  const untilPlaying = async (condition: string) => {
    try {
      await app.driver.waitFor(condition, 30_000, 'playback from disk');
    } catch (e) {
      const state = await app.driver.execute(`const v = ${VIDEO};
        return JSON.stringify({ t: v?.currentTime, rs: v?.readyState, paused: v?.paused, seeking: v?.seeking,
          buffered: v && v.buffered.length ? [v.buffered.start(0), v.buffered.end(v.buffered.length - 1)] : [], err: v?.error?.code, src: v?.currentSrc,
          msg: document.querySelector('[data-testid=player-message]')?.textContent,
          badge: document.querySelector('[data-testid=player-quality-badge]')?.textContent,
          page: document.querySelector('[data-page=player]')?.innerText.slice(0, 400),
          logs: window.__logs, res: performance.getEntriesByType('resource').map((r) => r.name).filter((n) => !n.startsWith('velmora://app')).slice(-30) });`);
      throw new Error(`${(e as Error).message}\n${state}\n${app.driver.output().slice(-4000)}`);
    }
  };
  /** Waits for the download to be done; when it is not, says what the rows and the service showed. */
  const untilDone = async (id: string, ms: number) => {
    try {
      await app.driver.waitFor(`document.querySelector('${ROW}[data-id="${id}"]')?.getAttribute('data-state') === 'done'`, ms, 'the download to finish');
    } catch (e) {
      const rows = await app.driver.execute<string>(`return [...document.querySelectorAll('${ROW}')].map((r) => r.dataset.id + ' ' + r.dataset.state + ': ' + r.innerText.replace(/\\s+/g, ' ')).join('\\n');`);
      throw new Error(`${(e as Error).message}\nrows:\n${rows}\nfiles: ${filesOf(id).join(' ')}\nservice:\n${service.output().slice(-1500)}\napp:\n${app.driver.output().slice(-3000)}`);
    }
  };
  const filesOf = (id: string) => {
    try { return fs.readdirSync(path.join(offlineDir(), id)); } catch { return []; }
  };
  const rowState = (id: string) =>
    app.driver.execute<string | null>(`return document.querySelector('${ROW}[data-id="${id}"]')?.getAttribute('data-state') ?? null;`);

  beforeAll(async () => {
    service = await Service.start();
    app = await App.launch({ service: service.origin, profile });
    await signInWithPassword(app);
    await app.driver.execute(`localStorage.setItem('translation_1', 'AniDUB');`);
    const episodes = await service.api<Array<{ number: number; translations: Array<{ translation: { id: number; title: string } }> }>>(
      'GET', 'episodes/anime/1');
    anidub = episodes.body[0].translations.find((t) => t.translation.title === 'AniDUB')!.translation.id;
  }, 60_000);

  afterAll(async () => {
    await app?.close().catch(() => undefined);
    await service?.stop();
  });

  it('downloads episode 1 from the title page to 100 %, every segment on disk for the user alone', async () => {
    await openTitle(1);
    await app.click('[data-testid=title-episode-download]');
    await app.driver.waitFor(
      `document.querySelector('[data-testid=title-episode-download]')?.textContent === 'В загрузках'`, 15_000, 'the download to start');
    await openDownloads();
    const id = `t1-e1-r${anidub}`;
    await app.driver.waitFor(`document.querySelector('${ROW}[data-id="${id}"]')?.getAttribute('data-state') === 'done'`, 30_000, 'the download to finish');
    const row = await app.text(`${ROW}[data-id="${id}"]`);
    expect(row).toContain('100 %');
    expect(row).toContain('Скачано');
    expect(row).toContain('1 эпизод');
    expect(row).toContain('AniDUB');
    expect(row).toContain('720p');  // no quality chosen yet: 720p
    expect(await app.text('[data-testid=downloads-used]')).toMatch(/Занято на диске: [\d,]+ (КБ|МБ)/);

    // The folder holds the playlist and every segment it names, and the marker written last.
    const folder = path.join(offlineDir(), id);
    const playlist = fs.readFileSync(path.join(folder, 'index.m3u8'), 'utf8');
    const segments = playlist.split('\n').filter((l) => l && !l.startsWith('#'));
    expect(segments.length).toBeGreaterThan(10);  // 60 s in 4 s pieces
    for (const s of segments) {
      expect(s).toMatch(/^s\d{5}\.ts$/);
      expect(fs.statSync(path.join(folder, s)).size).toBeGreaterThan(0);
    }
    expect(fs.existsSync(path.join(folder, 'complete'))).toBe(true);
    expect(fs.statSync(folder).mode & 0o777).toBe(0o700);
    expect(fs.statSync(path.join(folder, segments[0])).mode & 0o777).toBe(0o600);
    // The service's media was asked for the 720p stream.
    const requests = (await service.control('requests')) as Array<{ path: string }>;
    expect(requests.some((r) => r.path.endsWith('/720.m3u8'))).toBe(true);

    // The page reads the files through the app's scheme, the way the stream player fetches them.
    const served = await app.driver.executeAsync<string>(
      `const done = arguments[arguments.length - 1];
       Promise.all([fetch('velmora://offline/${id}/index.m3u8').then((r) => r.text()),
                    fetch('velmora://offline/${id}/${segments[0]}').then((r) => r.arrayBuffer()),
                    fetch('velmora://offline/${id}/../cache/userinfo.json').then((r) => r.status, (e) => 'refused')])
         .then(([text, seg, outside]) => done(JSON.stringify({ text, bytes: seg.byteLength, outside })), (e) => done('error ' + e));`);
    const answer = JSON.parse(served) as { text: string; bytes: number; outside: unknown };
    expect(answer.text).toBe(playlist);
    expect(answer.bytes).toBe(fs.statSync(path.join(folder, segments[0])).size);
    expect(answer.outside).not.toBe(200);
  }, 90_000);

  it('with the service stopped the app starts, says so on the home page and lists the download', async () => {
    const id = `t1-e1-r${anidub}`;
    await app.close();
    await service.stop();
    app = await App.launch({ service: service.origin, profile });
    // The translation this test set by hand may not have reached the disk before the quit.
    await app.driver.execute(`localStorage.setItem('translation_1', 'AniDUB');`);
    await app.driver.waitFor(onPage('index'), 20_000, 'the home page from the cache');
    await app.driver.waitFor(`!!document.querySelector('[data-testid=home-offline-notice]')`, 15_000, 'the notice');
    expect(await app.text('[data-testid=home-offline-notice]')).toBe('Нет соединения. Скачанные серии доступны в «Загрузках»');
    await openDownloads();
    await app.driver.waitFor(`document.querySelector('${ROW}[data-id="${id}"]')?.getAttribute('data-state') === 'done'`, 10_000, 'the download');
    expect(await app.exists(`${ROW}[data-id="${id}"] [data-testid=download-watch]`)).toBe(true);
  }, 90_000);

  it('"Смотреть" plays the episode from disk past 10 s, and seeks', async () => {
    const id = `t1-e1-r${anidub}`;
    await captureConsole();
    await app.click(`${ROW}[data-id="${id}"] [data-testid=download-watch]`);
    await app.driver.waitFor(onPage('player'), 15_000, 'the player');
    await untilPlaying(`(${VIDEO}?.currentTime ?? 0) > 1`);
    const video = VIDEO;
    expect(await app.driver.execute<string>(`return ${video}.currentSrc;`)).toMatch(/^blob:/);  // hls.js into MSE
    // Seeking ahead works without the service.
    await app.driver.execute(`${video}.currentTime = 40;`);
    await app.driver.waitFor(`${video}.currentTime > 41 && !${video}.paused`, 20_000, 'playback after the seek');
    await app.driver.execute(`${video}.currentTime = 8;`);
    await app.driver.waitFor(`${video}.currentTime > 10`, 20_000, 'the position past 10 s');
    await app.click('[data-testid=titlebar-home]');
    await app.driver.waitFor(onPage('index'), 10_000, 'the home page');
  }, 90_000);

  it('the save made while the service was away reaches it once it is back, with nothing else asked of the app', async () => {
    // Leaving the player saved the position; with no answer it is kept for later.
    const kept = path.join(profile.dataHome, 'app.velmora.desktop', 'cache', 'pending-saves.json');
    type Kept = Array<{ body: { anime_id: number; number: number; time: number; translation: string } }>;
    const read = (): Kept => { try { return JSON.parse(fs.readFileSync(kept, 'utf8')) as Kept; } catch { return []; } };
    const save = await eventually(() => read().find((p) => p.body.anime_id === 1 && p.body.number === 1 && p.body.time >= 10)?.body,
      15_000, 'the kept save');
    expect(save.translation).toBe('AniDUB');

    await service.restart();
    const token = await service.tokenOf('demo');
    const arrived = await eventually(async () => {
      const saves = (await service.api<Array<{ time: number; episode: { number: number } }>>(
        'GET', 'episodes/saves/anime/1?size=1', undefined, token)).body;
      return Array.isArray(saves) && saves[0]?.time === save.time ? saves[0] : undefined;
    }, 60_000, 'the save on the service');
    expect(arrived.episode.number).toBe(1);
    // Sent, it is no longer kept; and the home page no longer says the service is away.
    await eventually(() => (read().length === 0 ? true : undefined), 10_000, 'the kept saves to go');
    await app.driver.waitFor(`!document.querySelector('[data-testid=home-offline-notice]')`, 10_000, 'the notice to go');
  }, 120_000);

  it('"Удалить" leaves nothing on disk', async () => {
    const id = `t1-e1-r${anidub}`;
    await openDownloads();
    await app.driver.waitFor(`!!document.querySelector('${ROW}[data-id="${id}"] [data-testid=download-remove]')`, 10_000, 'the row');
    await app.click(`${ROW}[data-id="${id}"] [data-testid=download-remove]`);
    await app.driver.waitFor(`!document.querySelector('${ROW}[data-id="${id}"]')`, 10_000, 'the row to go');
    expect(fs.existsSync(path.join(offlineDir(), id))).toBe(false);
    expect(await rowState(id)).toBeNull();
  }, 30_000);

  /** Starts the download of episode `n` of title 1 from its page; answers the download's folder name. */
  const downloadFromTitlePage = async (n: number) => {
    await openTitle(1);
    await app.driver.execute(`document.querySelectorAll('[data-testid=title-episode-download]')[${n - 1}].click();`);
    await app.driver.waitFor(
      `document.querySelectorAll('[data-testid=title-episode-download]')[${n - 1}]?.textContent === 'В загрузках'`,
      15_000, `the download of episode ${n} to start`);
    await openDownloads();
    return `t1-e${n}-r${anidub}`;
  };
  const segmentsOn = (id: string) => filesOf(id).filter((f) => /^s\d{5}\.ts$/.test(f)).length;

  it.each([
    // form, episode, what its folder holds beside the segments
    ['fmp4', 1, /#EXT-X-MAP:URI="i00000\.mp4"/, /^s\d{5}\.m4s$/],
    ['aes', 2, /#EXT-X-KEY:METHOD=AES-128,URI="k00000\.key"/, /^s\d{5}\.ts$/],
  ] as const)('the %s stream downloads with its own parts and plays from disk', async (form, n, header, segment) => {
    await service.control('stream-form', { anime_id: 1, form });
    try {
      const id = await downloadFromTitlePage(n);
      await untilDone(id, 30_000);
      const requests = (await service.control('requests')) as Array<{ path: string }>;
      expect(requests.some((r) => r.path === `/media/hls/${form}/720.m3u8`)).toBe(true);
      const folder = path.join(offlineDir(), id);
      const playlist = fs.readFileSync(path.join(folder, 'index.m3u8'), 'utf8');
      expect(playlist).toMatch(header);
      const named = playlist.split('\n').filter((l) => l && !l.startsWith('#'));
      expect(named.length).toBeGreaterThan(10);
      for (const f of named) {
        expect(f).toMatch(segment);
        expect(fs.statSync(path.join(folder, f)).size).toBeGreaterThan(0);
      }
      if (form === 'fmp4') expect(fs.statSync(path.join(folder, 'i00000.mp4')).size).toBeGreaterThan(0);
      else expect(fs.readFileSync(path.join(folder, 'k00000.key'))).toEqual(fs.readFileSync(path.join(service.mediaDir(), 'hls/aes/key.bin')));

      await captureConsole();
      await app.click(`${ROW}[data-id="${id}"] [data-testid=download-watch]`);
      await app.driver.waitFor(onPage('player'), 15_000, 'the player');
      const video = VIDEO;
      await untilPlaying(`(${video}?.currentTime ?? 0) > 0.5 && !${video}.paused`);
      const from = await app.driver.execute<number>(`return ${video}.currentTime;`);
      await app.driver.waitFor(`${video}.currentTime > ${from + 2}`, 20_000, 'playback going on');
      expect(await app.driver.execute<string>(`return ${video}.currentSrc;`)).toMatch(/^blob:/);
      await app.click('[data-testid=titlebar-home]');
      await app.driver.waitFor(onPage('index'), 10_000, 'the home page');
    } finally {
      await service.control('stream-form', { anime_id: 1, form: '' });
    }
  }, 120_000);

  it('"Удалить" while a download is under way stops it and leaves nothing on disk', async () => {
    // Slow answers, so the download is still going when the button is pressed.
    await service.control('media/delay', { ms: 400 });
    try {
      const id = await downloadFromTitlePage(3);
      await eventually(() => (segmentsOn(id) >= 1 ? true : undefined), 30_000, 'a first segment on disk');
      expect(await rowState(id)).toBe('downloading');
      await app.click(`${ROW}[data-id="${id}"] [data-testid=download-remove]`);
      await app.driver.waitFor(`!document.querySelector('${ROW}[data-id="${id}"]')`, 15_000, 'the row to go');
      expect(fs.existsSync(path.join(offlineDir(), id))).toBe(false);
    } finally {
      await service.control('media/delay', { ms: 0 });
    }
  }, 60_000);

  it('a download cut short by closing the app goes on after the restart from where it was, and completes', async () => {
    await service.control('media/delay', { ms: 400 });
    let id = '';
    let kept: string[] = [];
    try {
      id = await downloadFromTitlePage(4);
      await eventually(() => (segmentsOn(id) >= 2 ? true : undefined), 30_000, 'two segments on disk');
      await app.close();
      kept = filesOf(id).filter((f) => /^s\d{5}\.ts$/.test(f));
      expect(kept.length).toBeGreaterThanOrEqual(2);
      expect(fs.existsSync(path.join(offlineDir(), id, 'complete'))).toBe(false);
      await service.control('requests', { clear: true });
      app = await App.launch({ service: service.origin, profile });
      await app.driver.waitFor(onPage('index'), 20_000, 'the home page');
      await openDownloads();
      await untilDone(id, 60_000);
    } finally {
      await service.control('media/delay', { ms: 0 });
    }
    const folder = path.join(offlineDir(), id);
    const named = fs.readFileSync(path.join(folder, 'index.m3u8'), 'utf8').split('\n').filter((l) => l && !l.startsWith('#'));
    for (const f of named) expect(fs.statSync(path.join(folder, f)).size).toBeGreaterThan(0);
    expect(fs.existsSync(path.join(folder, 'complete'))).toBe(true);
    // The segments kept from before the restart were not fetched again (the
    // local s00007.ts is the stream's 720_007.ts); the rest were.
    const fetched = ((await service.control('requests')) as Array<{ path: string }>)
      .map((r) => /^\/media\/hls\/e\d+\/720_(\d+)\.ts$/.exec(r.path)?.[1]).filter((n): n is string => !!n).map(Number);
    const keptNumbers = kept.map((f) => Number(f.slice(1, 6)));
    expect(fetched.filter((n) => keptNumbers.includes(n))).toEqual([]);
    for (let n = 0; n < named.length; n++) if (!keptNumbers.includes(n)) expect(fetched).toContain(n);
  }, 120_000);
});

describe('downloads with too little free space', () => {
  let service: Service;
  let app: App;
  const profile = new Profile();

  beforeAll(async () => {
    service = await Service.start();
    // More free space asked for than any disk has.
    process.env.VELMORA_OFFLINE_MIN_FREE_MB = String(2 ** 40);
    try {
      app = await App.launch({ service: service.origin, profile });
    } finally {
      delete process.env.VELMORA_OFFLINE_MIN_FREE_MB;
    }
    await signInWithPassword(app);
    await app.driver.execute(`localStorage.setItem('translation_1', 'AniDUB');`);
  }, 60_000);

  afterAll(async () => {
    await app?.close().catch(() => undefined);
    await service?.stop();
  });

  it('stops with "Недостаточно места на диске" and keeps nothing', async () => {
    const done = await app.secondInstance(['velm://anime?id=1']);
    expect(done.code).toBe(0);
    await app.driver.waitFor(`document.querySelectorAll('[data-testid=title-episode-download]').length > 0`, 15_000, 'the episodes');
    await app.click('[data-testid=title-episode-download]');
    await app.driver.waitFor(
      `document.querySelector('[data-testid=title-episode-download]')?.textContent === 'Недостаточно места на диске'`,
      15_000, 'the message');
    const offline = path.join(profile.dataHome, 'app.velmora.desktop', 'offline');
    expect(fs.existsSync(offline) ? fs.readdirSync(offline) : []).toEqual([]);
  }, 60_000);
});
