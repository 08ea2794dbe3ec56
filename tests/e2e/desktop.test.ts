import fs from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { App, Profile } from './harness/app';
import { SessionBus } from './harness/bus';
import { onPage, signInWithPassword } from './harness/flows';
import { Service } from './harness/service';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Waits until the mirror file holds the session, so that the next start is signed in. */
async function sessionOnDisk(profile: Profile): Promise<void> {
  const file = path.join(profile.cacheDir(), 'local-storage.json');
  for (let i = 0; i < 100; i++) {
    try {
      const mirror = JSON.parse(fs.readFileSync(file, 'utf8')) as Record<string, string>;
      if (mirror.refreshauth_token && mirror.accessauth_token) return;
    } catch { /* not written yet */ }
    await sleep(100);
  }
  throw new Error('the session never reached local-storage.json');
}

/** What the new-episode checks remember, per user and title. */
function seen(profile: Profile): Record<string, Record<string, { episode: number }>> {
  try {
    return JSON.parse(fs.readFileSync(path.join(profile.cacheDir(), 'new-episodes.json'), 'utf8'));
  } catch {
    return {};
  }
}

async function until(cond: () => boolean | Promise<boolean>, ms: number, what: string): Promise<void> {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await cond()) return;
    await sleep(200);
  }
  throw new Error(`timed out waiting for ${what}`);
}

const NOTIFY = 'org.freedesktop.Notifications';
// A film of one episode: its next one is episode 2.
const FILM = 32;

describe('the app on the desktop', () => {
  let service: Service;
  let bus: SessionBus | undefined;
  let app: App | undefined;
  const profile = new Profile();

  beforeAll(async () => {
    service = await Service.start();
    // The user watched the film: it is in their library.
    const token = await service.tokenOf('demo');
    const saved = await service.api('POST', 'episodes/saves/save',
      { anime_id: FILM, number: 1, translation: 'AniDUB', time: 20, duration: 60 }, token);
    expect(saved.status).toBe(200);
    app = await App.launch({ service: service.origin, profile });
    await signInWithPassword(app);
    await sessionOnDisk(profile);
    await app.close();
    app = undefined;
  });

  afterEach(async () => {
    await app?.close();
    app = undefined;
    await bus?.stop();
    bus = undefined;
  });

  afterAll(async () => {
    await service?.stop();
  });

  it('a start with a title link shows that title', async () => {
    app = await App.launch({ service: service.origin, profile, args: ['velm://anime?id=5'] });
    await app.driver.waitFor(onPage('anime'), 20_000, 'the title page');
    await app.driver.waitFor('!!document.querySelector("[data-testid=title-name]")?.textContent', 10_000, 'the title');
    expect(await app.text('[data-testid=title-name]')).toBe('Сад механических кукол');
  });

  it('a new episode of a library title is announced after a restart, a title seen the first time is not', async () => {
    bus = await SessionBus.start();
    const calls = bus.monitor(NOTIFY);
    app = await App.launch({ service: service.origin, profile, bus: bus.address });
    // The first check (about 10 s after the home page) only records what it sees.
    await until(() => seen(profile).demo?.[FILM]?.episode === 1, 40_000, 'the first check to record the film');
    expect(calls()).not.toContain('Notify');
    await app.close();
    app = undefined;

    expect(await service.control('episodes/add', { anime_id: FILM })).toMatchObject({ number: 2 });
    app = await App.launch({ service: service.origin, profile, bus: bus.address });
    await until(() => calls().includes('Вышла 2 серия «Механический самурай: Фильм»'), 40_000, 'the notification');
    expect(calls()).toContain('member=Notify');
    expect(seen(profile).demo[FILM].episode).toBe(2);
  });

  it('nothing is checked while the setting is off', async () => {
    bus = await SessionBus.start();
    const calls = bus.monitor(NOTIFY);
    app = await App.launch({ service: service.origin, profile, bus: bus.address });
    await app.driver.waitFor('!!document.querySelector("[data-testid=nav-settings]")', 20_000, 'the frame');
    await app.click('[data-testid=nav-settings]');
    await app.driver.waitFor('!!document.querySelector("[data-testid=episode-notifications-toggle]")', 10_000, 'the settings');
    await app.click('[data-testid=episode-notifications-toggle]');
    expect(await app.text('[data-testid=episode-notifications-value]')).toContain('Текущее значение: Выключено');
    await service.control('episodes/add', { anime_id: FILM });
    await service.control('requests', { clear: true });
    await app.click('[data-testid=titlebar-home]');
    await app.driver.waitFor(onPage('index'), 10_000, 'the home page');
    // Well past the first check's time: not one episode list asked for, nothing shown.
    await sleep(16_000);
    const requests = (await service.control('requests')) as Array<{ path: string }>;
    expect(requests.some((r) => r.path.includes('episodes/saves/recently') || r.path.includes(`episodes/anime/${FILM}`))).toBe(false);
    expect(calls()).not.toContain('member=Notify');
    expect(seen(profile).demo[FILM].episode).toBe(2);
  });

  it("the desktop's media controls: the app's player names what plays with its poster; Pause pauses, Next starts episode 2", async () => {
    bus = await SessionBus.start();
    const signals = bus.monitor('org.mpris.MediaPlayer2.Player', 'signal');
    app = await App.launch({ service: service.origin, profile, bus: bus.address });
    await app.driver.waitFor('!!document.querySelector("[data-testid=page-frame]")', 20_000, 'the frame');
    await app.driver.execute(`localStorage.setItem('translation_1', 'AniDUB');`);
    const done = await app.secondInstance(['velm://anime?id=1']);
    expect(done.code).toBe(0);
    await app.driver.waitFor('document.querySelectorAll("[data-testid=title-episode]").length > 1', 20_000, 'the episode rows');
    await app.click('[data-testid=title-episode]');
    await app.driver.waitFor(onPage('player'), 10_000, 'the player');
    const position = `(document.querySelector('[data-testid=player-video]')?.currentTime ?? -1)`;
    await app.driver.waitFor(`${position} > 1`, 30_000, 'episode 1 to play');

    const player = 'org.mpris.MediaPlayer2.velmora';
    const objectPath = '/org/mpris/MediaPlayer2';
    await until(async () => (await bus!.names()).includes(player), 15_000, 'the app\'s MPRIS player on the bus');
    const get = (iface: string, name: string, dest = player) =>
      bus!.call(dest, objectPath, 'org.freedesktop.DBus.Properties.Get', iface, name);
    const property = (name: string, dest = player) => get('org.mpris.MediaPlayer2.Player', name, dest);
    const metadata = () => property('Metadata');
    await until(async () => (await metadata()).includes("'xesam:title': <'Клинок рассвета — 1 серия'>"), 10_000,
      'the title of episode 1 in the metadata');
    const first = await metadata();
    expect(first).toContain("'xesam:artist': <['AniDUB']>");
    expect(first).toContain("'xesam:album': <'Клинок рассвета'>");
    expect(first).toMatch(/'mpris:artUrl': <'http:\/\/[^']+\/media\/posters\/[^']+'>/);
    expect(first).toMatch(/'mpris:length': <int64 [1-9]/);
    expect(await property('PlaybackStatus')).toContain('Playing');
    expect(await property('CanGoNext')).toContain('true');
    expect(await get('org.mpris.MediaPlayer2', 'Identity')).toContain('Velmora');
    expect(await get('org.mpris.MediaPlayer2', 'DesktopEntry')).toContain('app.velmora.desktop');
    // The position moves on while it plays.
    const at = (text: string) => Number(/int64 (\d+)/.exec(text)?.[1] ?? -1);
    const before = at(await property('Position'));
    await sleep(1500);
    expect(at(await property('Position'))).toBeGreaterThan(before);

    // The page's media session feeds the web view's own player beside it (on this
    // WebKitGTK with its actions but without a title, whatever the page sets).
    expect(await app.driver.execute('return navigator.mediaSession.metadata?.title;')).toBe('Клинок рассвета — 1 серия');
    const webViewPlayer = (await bus.names()).find((n) => n.startsWith('org.mpris.MediaPlayer2.') && n !== player);
    expect(webViewPlayer).toBeDefined();
    expect(await property('CanGoNext', webViewPlayer)).toContain('true');

    await bus.call(player, objectPath, 'org.mpris.MediaPlayer2.Player.Pause');
    await app.driver.waitFor(`document.querySelector('[data-testid=player-video]').paused`, 10_000, 'the video to pause');
    await until(async () => (await property('PlaybackStatus')).includes('Paused'), 10_000, 'the status Paused');
    // SetPosition for the current track seeks the video; the player answers with Seeked.
    const track = /'mpris:trackid': <objectpath '([^']+)'>/.exec(await metadata())?.[1] ?? '';
    expect(track).not.toBe('');
    // Ours, not the web view's player (which reports the seek too).
    const owner = /'([^']+)'/.exec(await bus.call('org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.GetNameOwner', player))?.[1];
    const seekedSignals = () =>
      signals().split('\n').filter((l) => l.includes(`sender=${owner} `) && l.includes('member=Seeked')).length;
    const seekedBefore = seekedSignals();
    await bus.call(player, objectPath, 'org.mpris.MediaPlayer2.Player.SetPosition', track, '20000000');
    await app.driver.waitFor(`Math.abs(${position} - 20) < 1`, 10_000, 'the video at 0:20');
    await until(() => seekedSignals() > seekedBefore, 10_000, 'the Seeked signal');

    await bus.call(player, objectPath, 'org.mpris.MediaPlayer2.Player.Next');
    await app.driver.waitFor(`document.querySelector('[data-testid=player-screen]')?.getAttribute('data-episode') === '2'`,
      10_000, 'episode 2');
    await until(async () => (await metadata()).includes("'xesam:title': <'Клинок рассвета — 2 серия'>"), 15_000,
      'the metadata of episode 2');

    // Once the player closes, the app's player leaves the bus.
    await app.click('[data-testid=titlebar-home]');
    await until(async () => !(await bus!.names()).includes(player), 10_000, 'the player to leave the bus');
  });

  it('without picture-in-picture in the web view, its button makes the window a compact player; Escape brings it back', async () => {
    app = await App.launch({ service: service.origin, profile });
    await app.driver.waitFor('!!document.querySelector("[data-testid=page-frame]")', 20_000, 'the frame');
    expect(await app.driver.execute('return document.pictureInPictureEnabled === true;')).toBe(false);
    const done = await app.secondInstance(['velm://anime?id=1']);
    expect(done.code).toBe(0);
    await app.driver.waitFor('document.querySelectorAll("[data-testid=title-episode]").length > 1', 20_000, 'the episode rows');
    await app.click('[data-testid=title-episode]');
    await app.driver.waitFor(onPage('player'), 10_000, 'the player');
    const size = () => app!.driver.executeAsync<{ width: number; height: number }>(
      'window.velmoraHost.invoke("window_inner_size").then(arguments[0]);');
    const before = await size();
    await app.clickControl('[data-testid=player-pip]');
    await app.driver.waitFor('document.querySelector("[data-testid=player-screen]").classList.contains("player-compact")', 5000, 'the compact player');
    expect(await app.exists('[data-testid=titlebar]')).toBe(false);
    await until(async () => {
      const r = await app!.driver.windowRect();
      return r.width === 480 && r.height === 270;
    }, 10_000, 'a window of 480 × 270');
    await app.driver.execute(`window.dispatchEvent(new KeyboardEvent('keyup', { key: 'Escape' }));`);
    await app.driver.waitFor('!document.querySelector("[data-testid=player-screen]").classList.contains("player-compact")', 5000, 'the normal window');
    await until(async () => { const s = await size(); return s.width === before.width && s.height === before.height; }, 10_000,
      `the size before (${before.width} × ${before.height})`);
    expect(await app.exists('[data-testid=titlebar]')).toBe(true);
  });
});
