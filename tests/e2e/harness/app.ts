import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appBinary, artifactsDir } from './paths';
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

/** A loopback origin nobody listens on: every request to it is refused at once. */
export const NO_SERVICE = 'http://127.0.0.1:9';

/** The real app in a real window, driven through WebKitWebDriver. */
export class App {
  private constructor(readonly driver: WebDriver, readonly profile: Profile, readonly serviceOrigin?: string) {}

  /** `binary`: another copy of the app (the update tests run a copy they may replace). */
  static async launch(opts: { profile?: Profile; service?: string; args?: string[]; binary?: string } = {}): Promise<App> {
    const profile = opts.profile ?? new Profile();
    const driver = await WebDriver.start(profile.env(opts.service));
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
    return new Promise((resolve) => {
      const p = spawn(appBinary, args, { env: this.profile.env(this.serviceOrigin), stdio: ['ignore', 'pipe', 'pipe'] });
      let output = '';
      p.stdout!.on('data', (d) => (output += d));
      p.stderr!.on('data', (d) => (output += d));
      const timer = setTimeout(() => p.kill('SIGKILL'), 20_000);
      p.on('exit', (code) => { clearTimeout(timer); resolve({ code, output }); });
    });
  }

  async saveScreenshot(name: string): Promise<string> {
    fs.mkdirSync(artifactsDir, { recursive: true });
    const file = path.join(artifactsDir, `${name}.png`);
    fs.writeFileSync(file, await this.driver.screenshot());
    return file;
  }

  /**
   * Clicks the `index`-th element matching `selector` as a user would: through
   * WebDriver's element click, which sends real pointer events to the element's
   * centre and refuses an element that is hidden, faded out (visibility: hidden)
   * or covered by another one (an overlay, a dialog). Waits up to `timeoutMs`
   * for the element to be there and take the click (a control fading in, a
   * panel still opening); after that the click fails with WebDriver's reason.
   */
  async click(selector: string, index = 0, timeoutMs = 5000): Promise<void> {
    const end = Date.now() + timeoutMs;
    let last = `nothing matches ${selector}`;
    for (;;) {
      const found = await this.driver.findElements(selector);
      if (found.length > index) {
        try {
          await this.driver.elementClick(found[index]);
          return;
        } catch (e) {
          last = (e as Error).message;
          // Refusals a moment may lift; any other answer is final.
          if (!/element (not interactable|click intercepted)|stale element/.test(last)) throw e;
        }
      } else {
        last = `nothing matches ${selector}${index ? ` at index ${index}` : ''}`;
      }
      if (Date.now() >= end) throw new Error(`clicking ${selector}: ${last}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  /**
   * Moves the real pointer over the first element matching `selector`, to
   * `offset` from its centre, then one pixel on, so the page sees a move even
   * when the pointer was there already (hover; waking controls that faded out).
   */
  async pointAt(selector: string, offset = { x: 0, y: 0 }): Promise<void> {
    const [el] = await this.driver.findElements(selector);
    if (!el) throw new Error(`nothing matches ${selector}`);
    const origin = WebDriver.elementOrigin(el);
    await this.driver.performActions([{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', duration: 0, origin, x: offset.x, y: offset.y },
        { type: 'pointerMove', duration: 0, origin, x: offset.x + 1, y: offset.y + 1 },
      ],
    }]);
  }

  /** A real press and release at `offset` from the centre of the first element matching `selector`. */
  async pressAt(selector: string, offset = { x: 0, y: 0 }): Promise<void> {
    const [el] = await this.driver.findElements(selector);
    if (!el) throw new Error(`nothing matches ${selector}`);
    await this.driver.performActions([{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', duration: 0, origin: WebDriver.elementOrigin(el), x: Math.round(offset.x), y: Math.round(offset.y) },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerUp', button: 0 },
      ],
    }]);
  }

  /**
   * Clicks a control that fades out while the pointer rests (the player's):
   * first moves the pointer over `wake`, as a user does, then clicks through
   * click(). Should the control have faded again before the click (a slow
   * machine), the pair is tried again; a control that never wakes fails.
   */
  async clickControl(selector: string, opts: { wake?: string; index?: number; timeoutMs?: number } = {}): Promise<void> {
    const wake = opts.wake ?? '[data-testid=player-screen]';
    const end = Date.now() + (opts.timeoutMs ?? 8000);
    for (;;) {
      await this.pointAt(wake);
      try {
        await this.click(selector, opts.index ?? 0, 0);
        return;
      } catch (e) {
        if (Date.now() >= end || !/not interactable|click intercepted|nothing matches/.test((e as Error).message)) throw e;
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
