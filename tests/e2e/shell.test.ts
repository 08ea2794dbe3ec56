import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { App } from './harness/app';

/** X properties of the app's top-level window (the one that carries its class). */
function windowProps(): string {
  const ids = execFileSync('xdotool', ['search', '--class', '^velmora$']).toString().trim().split('\n');
  return ids.map((id) => execFileSync('xprop', ['-id', id, 'WM_NORMAL_HINTS', '_MOTIF_WM_HINTS']).toString()).join('\n');
}

// The window, the frame and the single-instance hand-over, with no service behind the app.
describe('application shell', () => {
  let app: App;

  beforeAll(async () => {
    app = await App.launch();
  });
  afterAll(async () => {
    await app?.close();
  });

  it('draws the title bar over the sign-in screen and keeps a screenshot', async () => {
    await app.driver.waitFor('!!document.querySelector("[data-testid=titlebar]")');
    const bar = await app.driver.execute<{ h: number; w: number }>(
      'const r = document.querySelector("[data-testid=titlebar]").getBoundingClientRect(); return { h: r.height, w: r.width };');
    expect(bar.h).toBe(28);
    expect(bar.w).toBe(await app.driver.execute<number>('return window.innerWidth;'));
    expect(await app.driver.execute('return document.title')).toBe('velmora');
    await app.driver.executeAsync('document.fonts.ready.then(() => setTimeout(arguments[0], 600))');
    await app.saveScreenshot('shell-signed-out');
  });

  it('opens at 1024 × 650 without a system frame and cannot be made smaller', async () => {
    const props = windowProps();
    // The window manager enforces this hint; decorations off in the Motif hints (flags 0x2, decorations 0).
    expect(props).toContain('program specified minimum size: 1024 by 650');
    expect(props).toMatch(/_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x[0-9a-f]*[2367abef], 0x[0-9a-f]+, 0x0\b/);
    const size = () => app.driver.execute<{ w: number; h: number }>('return { w: window.innerWidth, h: window.innerHeight };');
    expect(await size()).toEqual({ w: 1024, h: 650 });
    await app.driver.setWindowRect({ width: 700, height: 400 }).catch(() => undefined);
    await new Promise((r) => setTimeout(r, 500));
    const after = await size();
    expect(after.w).toBeGreaterThanOrEqual(1024);
    expect(after.h).toBeGreaterThanOrEqual(650);
  });

  it('hands a second launch with one velm link to the running UI and exits 0', async () => {
    await app.driver.execute(`
      window.__links = [];
      window.velmoraHost.listen('deep-link://new-url', (p) => window.__links.push(p));`);
    const link = 'velm://anime/42?from=test&x=%D0%B0';
    const second = await app.secondInstance([link]);
    expect(second.code).toBe(0);
    const got = await app.driver.waitFor<unknown[]>('window.__links.length && window.__links');
    expect(got).toEqual([[link]]);
  });

  it.each([
    ['two arguments', ['velm://anime/1', 'velm://anime/2']],
    ['no argument', []],
    ['another scheme', ['https://example.org/anime/1']],
    ['not a URL', ['anime 1']],
  ])('delivers nothing for a second launch with %s', async (_name, args) => {
    await app.driver.execute('window.__links = [];');
    const second = await app.secondInstance(args);
    expect(second.code).toBe(0);
    // A delivered link would arrive well within this wait.
    await new Promise((r) => setTimeout(r, 700));
    expect(await app.driver.execute('return window.__links;')).toEqual([]);
  });
});
