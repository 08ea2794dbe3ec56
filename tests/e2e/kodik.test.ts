import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { App, Profile } from './harness/app';
import { onPage, signInWithPassword } from './harness/flows';
import { Service } from './harness/service';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// Title 7 has no own uploads; with the outside sources failing, no episode of it has a stream.
const TITLE = 7;

interface SaveRecord { episode: { number: number }; translation: string; time: number; duration: number | null }
interface SeenRequest { method: string; path: string; status: number; at: number }

describe('the external player when no stream is found', () => {
  let service: Service;
  let app: App;
  let token = '';
  const profile = new Profile();
  const requests = async () => (await service.control('requests')) as SeenRequest[];

  beforeAll(async () => {
    service = await Service.start();
    app = await App.launch({ service: service.origin, profile });
    await signInWithPassword(app);
    const login = await service.api<{ accessToken: string }>('POST', 'app2/auth/login', { username: 'demo', password: 'velmora-demo' });
    token = login.body.accessToken;
  }, 60_000);

  afterAll(async () => {
    await app?.close();
    await service?.stop();
  });

  it('shows the not-found message and the offer; "Сменить плеер" opens the embedded player, whose progress is saved', async () => {
    await service.control('fail', { endpoint: `videos/sources/${TITLE}`, status: 404 });
    const done = await app.secondInstance([`velm://anime?id=${TITLE}`]);
    expect(done.code).toBe(0);
    await app.driver.waitFor(onPage('anime'), 10_000, 'the title page');
    await app.driver.waitFor('!!document.querySelector("[data-testid=title-episode]")', 10_000, 'the episode rows');
    await app.click('[data-testid=title-episode]');
    await app.driver.waitFor(onPage('player'), 5000, 'the player');

    await app.driver.waitFor('!!document.querySelector("[data-testid=panel-external]")', 15_000, 'the external player offer');
    await app.driver.waitFor(
      'document.querySelector("[data-testid=player-message]")?.textContent === "Видеоматериал не найден. Попробуйте сменить серию или озвучку."',
      5000, 'the not-found message');
    await app.saveScreenshot('player-external-offer');
    await service.control('requests', { clear: true });

    await app.click('[data-testid=panel-switch-player]');
    await app.driver.waitFor(onPage('player-kodik'), 5000, 'the external player page');
    await app.driver.waitFor('!!document.querySelector("[data-testid=kodik-frame]")', 10_000, 'the frame');
    const frame = await app.driver.execute<{ src: string; top: number; left: number; width: number }>(
      `const f = document.querySelector('[data-testid=kodik-frame]');
       const r = f.getBoundingClientRect();
       return { src: f.src, top: r.top, left: r.left, width: r.width };`);
    expect(frame.src).toBe(`${service.origin}/embed/kodik/${TITLE}`);
    expect(frame).toMatchObject({ top: 28, left: 0 });
    expect(frame.width).toBe(await app.driver.execute<number>('return window.innerWidth;'));
    // Over the navigation bar too: what lies at its place is the frame.
    expect(await app.driver.execute<string | null>(
      'return document.elementFromPoint(20, 300)?.getAttribute("data-testid") ?? null;')).toBe('kodik-frame');

    // The embedded player plays and posts its position; the page saves it on its 14.1 s tick.
    let saves: SeenRequest[] = [];
    for (let i = 0; i < 250 && saves.length === 0; i++) {
      saves = (await requests()).filter((r) => r.method === 'POST' && r.path.endsWith('episodes/saves/save'));
      if (saves.length === 0) await sleep(100);
    }
    expect(saves.length, 'a save from the external player page').toBeGreaterThan(0);
    expect(saves[0].status).toBeLessThan(300);
    await app.saveScreenshot('player-kodik');
    const saved = (await service.api<SaveRecord[]>('GET', `episodes/saves/anime/${TITLE}?size=1`, undefined, token)).body[0];
    expect(saved.episode.number).toBe(1);
    expect(saved.time).toBeGreaterThan(0);
    expect(saved.time).toBeLessThanOrEqual(16);
    expect(saved.duration).toBe(60); // the sample MP4

    // The fullscreen spot: the frame fills the window, then starts below the title bar again.
    const frameTop = 'document.querySelector("[data-testid=kodik-frame]").getBoundingClientRect().top';
    await app.click('[data-testid=kodik-fullscreen]');
    await app.driver.waitFor(`${frameTop} === 0 && !document.querySelector("[data-testid=titlebar-home]")`, 5000, 'fullscreen');
    await app.click('[data-testid=kodik-fullscreen]');
    await app.driver.waitFor(`${frameTop} === 28 && !!document.querySelector("[data-testid=titlebar-home]")`, 5000, 'fullscreen left');
  });
});
