import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { execFileSync } from 'node:child_process';
import { App } from './harness/app';

/** The app's top-level X window (the one that carries its class and a size). */
function mainWindow(): { id: string; x: number; y: number; w: number; h: number } {
  const ids = execFileSync('xdotool', ['search', '--class', '^velmora$']).toString().trim().split('\n');
  for (const id of ids) {
    const g = Object.fromEntries(execFileSync('xdotool', ['getwindowgeometry', '--shell', id]).toString().trim()
      .split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    if (g.WIDTH >= 1024) return { id, x: g.X, y: g.Y, w: g.WIDTH, h: g.HEIGHT };
  }
  throw new Error('no app window');
}

function windowProps(id: string): string {
  return execFileSync('xprop', ['-id', id, 'WM_NORMAL_HINTS', '_MOTIF_WM_HINTS']).toString();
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

  it('opens at 1024 × 650 without a system frame, resizes from its edge and cannot be made smaller', async () => {
    const size = () => app.driver.execute<{ w: number; h: number }>('return { w: window.innerWidth, h: window.innerHeight };');
    expect(await size()).toEqual({ w: 1024, h: 650 });
    const win = mainWindow();
    // Around the page GTK keeps a resize edge (a shadow with a compositor, a thin
    // border without one); the minimum size is the page's 1024 × 650 plus that edge.
    const edge = { x: win.w - 1024, y: win.h - 650 };
    expect(edge.x).toBeGreaterThan(0);
    expect(edge.x).toBeLessThan(100);
    const props = windowProps(win.id);
    // The window manager enforces this hint; decorations off in the Motif hints (flags 0x2, decorations 0).
    expect(props).toContain(`program specified minimum size: ${1024 + edge.x} by ${650 + edge.y}`);
    expect(props).toMatch(/_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x[0-9a-f]*[2367abef], 0x[0-9a-f]+, 0x0\b/);

    // Drags with the real pointer from (x, y) by (dx, dy), in three steps.
    const pointer = (...args: string[]) => execFileSync('xdotool', args);
    const pause = () => new Promise((r) => setTimeout(r, 150));
    const drag = async (x: number, y: number, dx: number, dy: number) => {
      pointer('mousemove', String(x), String(y));
      await pause();
      pointer('mousedown', '1');
      await pause();
      for (const step of [1, 2, 3]) {
        pointer('mousemove', String(Math.round(x + (dx * step) / 3)), String(Math.round(y + (dy * step) / 3)));
        await pause();
      }
      pointer('mouseup', '1');
    };
    // The right edge 150 px outwards, then the bottom-right corner 100 px down.
    await drag(win.x + win.w - 2, win.y + Math.round(win.h / 2), 150, 0);
    await app.driver.waitFor('window.innerWidth === 1174');
    expect((await size()).h).toBe(650);
    const grown = mainWindow();
    await drag(grown.x + Math.round(grown.w / 2), grown.y + grown.h - 2, 0, 100);
    await app.driver.waitFor('window.innerHeight === 750');
    expect((await size()).w).toBe(1174);
    // Far inwards: the window shrinks (150 × 100 px) and stops at its minimum.
    const tall = mainWindow();
    await drag(tall.x + tall.w - 2, tall.y + tall.h - 2, -400, -300);
    await app.driver.waitFor('window.innerWidth < 1174 && window.innerHeight < 750', 5000, 'the window to shrink');
    // The last steps of the drag are past the minimum: the size settles there.
    await app.driver.waitFor('window.innerWidth === 1024 && window.innerHeight === 650', 5000, 'the minimum size');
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
    // A launch with one link afterwards: its link arriving first and alone shows the
    // launch above was handled and delivered nothing (hand-overs arrive in order).
    const after = 'velm://anime/7';
    expect((await app.secondInstance([after])).code).toBe(0);
    const got = await app.driver.waitFor<unknown[]>('window.__links.length && window.__links', 10_000, 'the later link');
    expect(got).toEqual([[after]]);
  });
});
