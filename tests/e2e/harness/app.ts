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

  async click(selector: string): Promise<void> {
    const ok = await this.driver.execute<boolean>(
      'const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;', selector);
    if (!ok) throw new Error(`nothing matches ${selector}`);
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
