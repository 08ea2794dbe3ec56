import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appBinary, artifactsDir } from './paths';
import { Pointer } from './pointer';
import { WebDriver } from './webdriver';

/** A per-user sandbox: its own data folder and runtime folder, kept across app restarts. */
export class Profile {
  readonly home: string;
  readonly dataHome: string;
  readonly runtimeDir: string;

  constructor() {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-user-'));
    this.dataHome = path.join(this.home, 'data');
    this.runtimeDir = path.join(this.home, 'run');
    fs.mkdirSync(this.dataHome, { recursive: true });
    fs.mkdirSync(this.runtimeDir, { recursive: true, mode: 0o700 });
  }

  cacheDir(): string { return path.join(this.dataHome, 'app.velmora.desktop', 'cache'); }

  env(serviceOrigin?: string): NodeJS.ProcessEnv {
    const env: NodeJS.ProcessEnv = {
      ...process.env,
      HOME: this.home,
      XDG_DATA_HOME: this.dataHome,
      XDG_CONFIG_HOME: path.join(this.home, 'config'),
      XDG_CACHE_HOME: path.join(this.home, 'cache'),
      XDG_RUNTIME_DIR: this.runtimeDir,
      GDK_BACKEND: 'x11',
      NO_AT_BRIDGE: '1',
      // No session bus: keeps GLib from spawning one per app instance.
      DBUS_SESSION_BUS_ADDRESS: 'disabled:',
    };
    // Without a service the app still gets a loopback address (a closed
    // port), so a test run never reaches out to the real service's hosts.
    env.VELMORA_SERVICE = serviceOrigin ?? NO_SERVICE;
    return env;
  }
}

/**
 * In the page: scrolls the element into view and answers "" when a pointer
 * at its centre would press it, else why not.
 */
const CLICKABLE = `
  const [selector, index] = arguments;
  const el = document.querySelectorAll(selector)[index];
  if (!el) return 'nothing matches' + (index ? ' at index ' + index : '');
  el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return 'not interactable: not displayed';
  const style = getComputedStyle(el);
  if (style.visibility !== 'visible') return 'not interactable: visibility ' + style.visibility;
  for (let n = el; n; n = n.parentElement) {
    if (parseFloat(getComputedStyle(n).opacity) === 0) return 'not interactable: transparent';
  }
  if (style.pointerEvents === 'none') return 'not interactable: pointer-events none';
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return 'not interactable: outside the window';
  const top = document.elementFromPoint(x, y);
  if (top && (top === el || el.contains(top))) return '';
  const name = (n) => n ? n.tagName.toLowerCase() + (n.dataset && n.dataset.testid ? '[data-testid=' + n.dataset.testid + ']' : '') +
    (n.className && typeof n.className === 'string' ? '.' + n.className.trim().split(/\\s+/).join('.') : '') : 'nothing';
  return 'covered by ' + name(top);
`;

/** A loopback origin nobody listens on: every request to it is refused at once. */
export const NO_SERVICE = 'http://127.0.0.1:9';

/** The real app in a real window, driven through WebKitWebDriver. */
export class App {
  /** The real pointer over this app's window. */
  readonly pointer: Pointer;

  private constructor(readonly driver: WebDriver, readonly profile: Profile, readonly serviceOrigin?: string) {
    this.pointer = new Pointer(driver);
  }

  /** `binary`: another copy of the app (the update tests run a copy they may replace). */
  /** `bus`: the address of a private session bus for the app (none otherwise). */
  static async launch(opts: { profile?: Profile; service?: string; args?: string[]; binary?: string; bus?: string } = {}): Promise<App> {
    const profile = opts.profile ?? new Profile();
    const env = profile.env(opts.service);
    if (opts.bus) env.DBUS_SESSION_BUS_ADDRESS = opts.bus;
    const driver = await WebDriver.start(env);
    try {
      await driver.open(opts.binary ?? appBinary, ['--automation', ...(opts.args ?? [])]);
    } catch (e) {
      const out = driver.output();
      await driver.quit();
      throw new Error(`${(e as Error).message}\n${out}`);
    }
    const app = new App(driver, profile, opts.service);
    await driver.waitFor('document.readyState === "complete" && !!window.velmoraHost', 20_000, 'the page to load');
    return app;
  }

  /** Runs the binary once more as a second instance with the same user; resolves with its exit code. */
  secondInstance(args: string[]): Promise<{ code: number | null; output: string }> {
    return runSecondInstance(this.profile, this.serviceOrigin, args);
  }

  async saveScreenshot(name: string): Promise<string> {
    fs.mkdirSync(artifactsDir, { recursive: true });
    const file = path.join(artifactsDir, `${name}.png`);
    fs.writeFileSync(file, await this.driver.screenshot());
    return file;
  }

  /**
   * Clicks the `index`-th element matching `selector` as a user would: the real
   * pointer (X input through xdotool) moved to the element's centre, then
   * pressed and released, so the engine's own hit-testing decides what is pressed.
   * Before that the element is scrolled into view and must be displayed,
   * visible (a control faded out with visibility: hidden is not) and the
   * topmost element at that point (not covered by an overlay or a dialog).
   * Waits up to `timeoutMs` for that (a control fading in, a panel opening);
   * after that the click fails, saying why.
   * (WebKitWebDriver answers its element click and its actions with "unsupported operation".)
   */
  async click(selector: string, index = 0, timeoutMs = 5000): Promise<void> {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const why = await this.driver.execute<string>(CLICKABLE, selector, index);
      if (why === '') {
        const at = await this.centreOf(selector, index);
        await this.pointer.moveTo(at.x, at.y);
        // Checked again with the pointer there: hovering may change what is on top.
        const still = await this.driver.execute<string>(CLICKABLE, selector, index);
        if (still === '') {
          this.pointer.press();
          return;
        }
      }
      if (Date.now() >= end) throw new Error(`clicking ${selector}: ${why || await this.driver.execute<string>(CLICKABLE, selector, index)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  /** The page point at `offset` from the centre of the `index`-th element matching `selector`. */
  private async centreOf(selector: string, index = 0, offset = { x: 0, y: 0 }): Promise<{ x: number; y: number }> {
    const at = await this.driver.execute<{ x: number; y: number } | null>(`
      const el = document.querySelectorAll(arguments[0])[arguments[1]];
      if (!el) return null;
      const r = el.getBoundingClientRect();
      return { x: Math.round(r.left + r.width / 2 + arguments[2]), y: Math.round(r.top + r.height / 2 + arguments[3]) };`,
    selector, index, offset.x, offset.y);
    if (!at) throw new Error(`nothing matches ${selector}`);
    return at;
  }

  /** Moves the real pointer over the first element matching `selector`, to `offset` from its centre (hover; waking controls that faded out). */
  async pointAt(selector: string, offset = { x: 0, y: 0 }): Promise<void> {
    const at = await this.centreOf(selector, 0, offset);
    await this.pointer.moveTo(at.x, at.y);
  }

  /** A real press and release at `offset` from the centre of the first element matching `selector`. */
  async pressAt(selector: string, offset = { x: 0, y: 0 }): Promise<void> {
    await this.pointAt(selector, offset);
    this.pointer.press();
  }

  /**
   * Clicks a control that fades out while the pointer rests (the player's):
   * at once when it is clickable, else after moving the pointer over `wake`
   * as a user does, again until `timeoutMs`; a control that never wakes fails.
   */
  async clickControl(selector: string, opts: { wake?: string; index?: number; timeoutMs?: number } = {}): Promise<void> {
    const wake = opts.wake ?? '[data-testid=player-screen]';
    const end = Date.now() + (opts.timeoutMs ?? 8000);
    for (let first = true; ; first = false) {
      // Clickable already: at once (a prompt may act by itself soon); else wake first.
      if (!first) await this.pointAt(wake);
      try {
        await this.click(selector, opts.index ?? 0, 0);
        return;
      } catch (e) {
        if (Date.now() >= end || !/not interactable|covered by|nothing matches/.test((e as Error).message)) throw e;
      }
    }
  }

  /**
   * A click from inside the page (element.click()): no visibility or hit test.
   * Only for what no pointer can reach by design (an element a test places
   * off-screen); controls are clicked with click().
   */
  async clickInPage(selector: string): Promise<void> {
    const ok = await this.driver.execute<boolean>(
      'const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;', selector);
    if (!ok) throw new Error(`nothing matches ${selector}`);
  }

  /** The page's console lines the host printed so far under automation ("velmora page LEVEL: TEXT"). */
  pageConsole(): string[] {
    return this.driver.output().split('\n').filter((l) => l.startsWith('velmora page '));
  }

  text(selector: string): Promise<string | null> {
    return this.driver.execute('const el = document.querySelector(arguments[0]); return el ? el.textContent : null;', selector);
  }

  exists(selector: string): Promise<boolean> {
    return this.driver.execute('return !!document.querySelector(arguments[0]);', selector);
  }

  /** Ends the session and waits until the app has let go of its single-instance marker. */
  async close(): Promise<void> {
    await this.driver.quit();
    const marker = path.join(this.profile.runtimeDir, 'app.velmora.desktop.sock');
    for (let i = 0; i < 100 && fs.existsSync(marker); i++) await new Promise((r) => setTimeout(r, 100));
    if (fs.existsSync(marker)) throw new Error('the app did not exit after its session ended');
  }
}

/** Runs the binary as a further instance for `profile` (the app may still be starting); resolves with its exit code. */
export function runSecondInstance(profile: Profile, serviceOrigin: string | undefined, args: string[]):
    Promise<{ code: number | null; output: string }> {
  return new Promise((resolve) => {
    const p = spawn(appBinary, args, { env: profile.env(serviceOrigin), stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    p.stdout!.on('data', (d) => (output += d));
    p.stderr!.on('data', (d) => (output += d));
    const timer = setTimeout(() => p.kill('SIGKILL'), 20_000);
    p.on('exit', (code) => { clearTimeout(timer); resolve({ code, output }); });
  });
}
