import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { App, Profile } from './harness/app';
import { onPage, signInWithPassword } from './harness/flows';
import { Service } from './harness/service';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

const PLAYER = '[data-testid=player-screen]';
const position = `(document.querySelector('[data-testid=player-video]')?.currentTime ?? -1)`;

interface Moment { from: number; to: number; translation: string; momentType: string }

// The viewer's place on everyday paths: skips that fire late, a re-picked
// translation, a switch of translation, and the ways out of an episode.
describe('the player keeps the viewer\'s place', () => {
  let service: Service;
  let app: App;
  let token = '';
  const profile = new Profile();
  /** The translation of title 1 with both an opening and an ending, and another one. */
  let team = '';
  let other = '';
  let opening: Moment;
  let ending: Moment;

  const pos = () => app.driver.execute<number>(`return ${position};`);
  const attr = (name: string) => app.driver.execute<string | null>(`return document.querySelector('${PLAYER}')?.getAttribute('${name}') ?? null;`);
  const requests = async () => (await service.control('requests')) as Array<{ method: string; path: string; at: number }>;
  const saveCount = async () => (await requests()).filter((r) => r.method === 'POST' && r.path.endsWith('episodes/saves/save')).length;
  const latestSave = async () =>
    (await service.api<Array<{ time: number; translation: string; episode: { number: number } }>>('GET', 'episodes/saves/anime/1?size=1', undefined, token)).body[0];
  const playing = async (episode: number, from = 1) => {
    await app.driver.waitFor(`document.querySelector('${PLAYER}')?.getAttribute('data-episode') === '${episode}'`, 10_000, `episode ${episode}`);
    await app.driver.waitFor(`${position} > ${from}`, 20_000, `episode ${episode} to play past ${from}`);
  };
  /** Seeks as a press on the timeline at the share of the duration that `t` is. */
  const seekByTimeline = (t: number) => app.driver.execute(
    `const bar = document.querySelector('[data-testid=player-timeline]');
     const v = document.querySelector('[data-testid=player-video]');
     const r = bar.getBoundingClientRect();
     const x = r.left + r.width * (arguments[0] / v.duration);
     bar.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, clientX: x, clientY: r.top + 2 }));
     bar.dispatchEvent(new PointerEvent('pointerup', { bubbles: true, clientX: x, clientY: r.top + 2 }));`, t);
  /** Notes the lowest and highest position the media reports from now on. */
  const watchRange = () => app.driver.execute(`const v = document.querySelector('[data-testid=player-video]');
    window.__range = { min: Infinity, max: -Infinity };
    v.addEventListener('timeupdate', () => {
      if (v.currentTime > 0) {
        window.__range.min = Math.min(window.__range.min, v.currentTime);
        window.__range.max = Math.max(window.__range.max, v.currentTime);
      }
    });`);
  const range = () => app.driver.execute<{ min: number; max: number }>('return window.__range;');
  const openEpisode = async (n: number) => {
    const done = await app.secondInstance(['velm://anime?id=1']);
    expect(done.code).toBe(0);
    await app.driver.waitFor(onPage('anime'), 10_000, 'the title page');
    await app.driver.waitFor(`document.querySelectorAll("[data-testid=title-episode]").length >= ${n}`, 10_000, 'the episode rows');
    await app.driver.execute(`document.querySelectorAll('[data-testid=title-episode]')[${n - 1}].click();`);
    await app.driver.waitFor(onPage('player'), 5000, 'the player');
  };
  const pickTranslation = async (title: string) => {
    await app.click('[data-testid=player-translations]');
    await app.driver.waitFor('document.querySelectorAll("[data-testid=translation-row]").length > 1', 5000, 'the translation rows');
    const found = await app.driver.execute<boolean>(`const row = [...document.querySelectorAll('[data-testid=translation-row]')]
      .find((r) => r.querySelector('[data-testid=translation-title]').textContent === arguments[0]);
      if (!row) return false; row.click(); return true;`, title);
    expect(found, `the row of ${title}`).toBe(true);
  };

  beforeAll(async () => {
    service = await Service.start();
    app = await App.launch({ service: service.origin, profile });
    await signInWithPassword(app);
    token = await service.tokenOf('demo');
    const moments = (await service.api<Moment[]>('GET', 'skips/find/1/1')).body;
    ending = moments.find((m) => m.momentType === 'Эндинг')!;
    team = ending.translation;
    opening = moments.find((m) => m.momentType === 'Опенинг' && m.translation === team)!;
    other = moments.find((m) => m.translation !== team)!.translation;
    // Every moment counts, and the last two choices were "skip": the prompt skips by itself.
    await app.driver.execute(`localStorage.setItem('translation_1', arguments[0]);
      localStorage.setItem('skips_category', 'all');
      localStorage.setItem('skip_module_last_actions', 'skip,skip');`, team);
  }, 90_000);

  afterAll(async () => {
    await app?.close();
    await service?.stop();
  });

  it('an automatic skip does not pull the viewer back after a jump past its moment', async () => {
    await openEpisode(1);
    await app.driver.waitFor('!!document.querySelector("[data-testid=skip-countdown]")', 40_000, 'the opening\'s countdown');
    const target = opening.to + 15;
    await seekByTimeline(target);
    await app.driver.waitFor(`${position} >= ${target - 1}`, 10_000, 'the jump');
    await watchRange();
    await sleep(6000);
    const seen = await range();
    expect(seen.min).toBeGreaterThan(target - 2);
    expect(await app.exists('[data-testid=skip-countdown]')).toBe(false);
  });

  it('the next episode pressed during the ending\'s countdown does not jump to the old ending', async () => {
    await app.driver.waitFor(`!!document.querySelector("[data-testid=skip-countdown]") && ${position} >= ${ending.from - 3}`, 40_000, 'the ending\'s countdown');
    await app.click('[data-testid=player-next]');
    await playing(2, 0.5);
    await watchRange();
    await sleep(7000);
    // The new episode may skip its own opening (to its end), never to the old ending's end.
    expect((await range()).max).toBeLessThan(ending.to - 5);
  });

  it('picking the marked translation again after the next episode keeps playing', async () => {
    const resolutions = async () => (await requests()).filter((r) => r.path.includes('kodik/additional/1/2')).length;
    const before = await resolutions();
    const p = await pos();
    // The translation marked in the new episode's list is the one playing.
    expect(await attr('data-translation')).toBe(team);
    await pickTranslation(team);
    await sleep(2000);
    expect(await pos()).toBeGreaterThan(p);
    expect(await resolutions()).toBe(before);
  });

  it('another translation of the same episode goes on at the same position', async () => {
    await app.driver.execute('document.querySelector("[data-testid=settings-panel]") && document.querySelector("[data-testid=panel-catcher]").click();');
    const p = await pos();
    await pickTranslation(other);
    await app.driver.waitFor(`document.querySelector('${PLAYER}')?.getAttribute('data-translation') === ${JSON.stringify(other)}`, 5000, 'the other translation');
    await app.driver.waitFor(`${position} > 0 && !document.querySelector('[data-testid=player-video]').seeking`, 20_000, 'the other translation to start');
    expect(Math.abs((await pos()) - p)).toBeLessThan(5);
    expect(await attr('data-episode')).toBe('2');
  });

  it('the home button stores the position at once', async () => {
    await app.driver.waitFor(`${position} > 3`, 15_000, 'the media to move');
    const before = await saveCount();
    const p = await pos();
    await app.click('[data-testid=titlebar-home]');
    for (let i = 0; i < 20 && (await saveCount()) === before; i++) await sleep(100);
    // (A save of the timer may fall into the same moment.)
    expect(await saveCount()).toBeGreaterThan(before);
    const saved = await latestSave();
    expect(saved.episode.number).toBe(2);
    expect(saved.translation).toBe(other);
    expect(saved.time).toBeGreaterThanOrEqual(Math.floor(p));
    expect(saved.time).toBeLessThan(p + 4);
  });

  it('closing the window stores the position, and the speed is kept across a restart', async () => {
    await openEpisode(3);
    await playing(3, 2);
    await app.click('[data-testid=player-settings]');
    await app.click('[data-testid=panel-speed]');
    await app.driver.execute('[...document.querySelectorAll("[data-testid=speed-row]")].find((r) => r.textContent.trim() === "1.5").click();');
    await app.driver.waitFor(`document.querySelector('[data-testid=player-video]').playbackRate === 1.5`, 3000, 'the speed');
    await sleep(1500);
    const before = await saveCount();
    const p = await pos();
    await app.click('[data-testid=titlebar-close]');
    for (let i = 0; i < 30 && (await saveCount()) === before; i++) await sleep(100);
    expect(await saveCount()).toBeGreaterThan(before);
    const saved = await latestSave();
    expect(saved.episode.number).toBe(3);
    // Playing at 1.5 while the close goes through.
    expect(saved.time).toBeGreaterThanOrEqual(Math.floor(p));
    expect(saved.time).toBeLessThan(p + 6);
    await app.close();

    app = await App.launch({ service: service.origin, profile });
    await app.driver.waitFor('!!document.querySelector("[data-testid=page-frame]")', 15_000, 'the page frame');
    await openEpisode(1);
    await playing(1, 0.5);
    expect(await app.driver.execute('return document.querySelector("[data-testid=player-video]").playbackRate;')).toBe(1.5);
  });
});
