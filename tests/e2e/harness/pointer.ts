// Real pointer input for the app's window: the X server's own pointer moved and
// pressed with xdotool, so the engine's hit-testing decides what a press lands
// on (WebKitWebDriver answers its element click and its actions with
// "unsupported operation").
import { execFileSync } from 'node:child_process';
import type { WebDriver } from './webdriver';

const xdotool = (...args: string[]) => execFileSync('xdotool', args).toString();
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** The app's top-level X window (the one that carries its class and a size). */
export function appWindow(): { id: string; x: number; y: number; w: number; h: number } {
  const ids = xdotool('search', '--class', '^velmora$').trim().split('\n');
  for (const id of ids) {
    const g = Object.fromEntries(xdotool('getwindowgeometry', '--shell', id).trim()
      .split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
    if (g.WIDTH >= 1024) return { id, x: g.X, y: g.Y, w: g.WIDTH, h: g.HEIGHT };
  }
  throw new Error('no app window');
}

// Records the page's last pointer position (page coordinates) and counts the moves.
const WATCH = `
  if (!window.__e2ePointer) {
    window.__e2ePointer = { n: 0, x: -1, y: -1 };
    addEventListener('pointermove', (e) => {
      window.__e2ePointer = { n: window.__e2ePointer.n + 1, x: e.clientX, y: e.clientY };
    }, true);
  }
  return window.__e2ePointer;`;

type Seen = { n: number; x: number; y: number };

/** Maps page coordinates to the screen, learnt from where the page sees the pointer. */
export class Pointer {
  private offset: { x: number; y: number } | undefined;

  constructor(private driver: WebDriver) {}

  /** Moves to (sx, sy) on the screen, by way of a neighbouring point, and answers what the page saw last. */
  private async moveOnScreen(sx: number, sy: number): Promise<Seen | undefined> {
    const before = await this.driver.execute<Seen>(WATCH);
    xdotool('mousemove', String(sx + 1), String(sy + 1));
    xdotool('mousemove', String(sx), String(sy));
    for (let i = 0; i < 40; i++) {
      const seen = await this.driver.execute<Seen>(WATCH);
      if (seen.n > before.n && seen.x >= 0) {
        // Let a second move (to the exact point) arrive too.
        await sleep(50);
        return this.driver.execute<Seen>(WATCH);
      }
      await sleep(50);
    }
    return undefined;
  }

  /** Moves the real pointer to the page point (x, y). */
  async moveTo(x: number, y: number): Promise<void> {
    for (let attempt = 0; attempt < 3; attempt++) {
      if (!this.offset) {
        const win = appWindow();
        const cx = win.x + Math.round(win.w / 2), cy = win.y + Math.round(win.h / 2);
        const seen = await this.moveOnScreen(cx, cy);
        if (!seen) continue;
        this.offset = { x: cx - seen.x, y: cy - seen.y };
      }
      const seen = await this.moveOnScreen(Math.round(this.offset.x + x), Math.round(this.offset.y + y));
      if (seen && Math.abs(seen.x - x) <= 1 && Math.abs(seen.y - y) <= 1) return;
      this.offset = undefined; // the window moved (fullscreen, a resize): learn again
    }
    throw new Error(`the pointer could not be brought to the page point ${x}, ${y}`);
  }

  /** A real press and release of the left button where the pointer is. */
  press(): void {
    xdotool('click', '1');
  }
}
