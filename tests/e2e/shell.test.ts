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

    // Drag the right edge 150 px outwards with the pointer.
    const ex = win.x + win.w - 2, ey = win.y + Math.round(win.h / 2);
    const pointer = (...args: string[]) => execFileSync('xdotool', args);
    pointer('mousemove', String(ex), String(ey));
    pointer('mousedown', '1');
    for (const dx of [50, 100, 150]) {
      pointer('mousemove', String(ex + dx), String(ey));
      await new Promise((r) => setTimeout(r, 100));
    }
    pointer('mouseup', '1');
    await app.driver.waitFor('window.innerWidth === 1174');
    expect((await size()).h).toBe(650);

    await app.driver.setWindowRect({ width: 700, height: 400 }).catch(() => undefined);
    await new Promise((r) => setTimeout(r, 500));
    const after = await size();
    expect(after.w).toBeGreaterThanOrEqual(1024);
    expect(after.h).toBeGreaterThanOrEqual(650);
  });

  it('grows the loading mark from nothing to the full ring in quarter steps', async () => {
    // The page's own style sheet in the real engine: a mark is added, its growth
    // stopped at points within the 2 s cycle and the visible part read back.
    const shown = await app.driver.execute<number[]>(`
      const holder = document.createElement('div');
      holder.innerHTML = '<span class="loading-mark"><svg width="23" height="23" viewBox="0 0 23 23">' +
        '<circle class="loading-mark-ring" cx="11.5" cy="11.5" r="5.75" fill="none" stroke="#eee" stroke-width="5" pathLength="100"/></svg></span>';
      document.body.appendChild(holder);
      const ring = holder.querySelector('circle');
      const grow = ring.getAnimations()[0];
      grow.pause();
      const out = [];
      for (const t of [0, 200, 600, 1000, 1400, 1799, 2000, 2300]) {
        grow.currentTime = t;
        out.push(parseFloat(getComputedStyle(ring).strokeDasharray));
      }
      holder.remove();
      return out;`);
    expect(shown).toEqual([0, 0, 25, 50, 75, 100, 0, 0]);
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
