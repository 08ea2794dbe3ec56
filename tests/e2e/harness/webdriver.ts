import { spawn, type ChildProcess } from 'node:child_process';
import net from 'node:net';

export async function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const port = (s.address() as net.AddressInfo).port;
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** A minimal W3C WebDriver client for WebKitWebDriver. */
export class WebDriver {
  private session = '';
  private constructor(private proc: ChildProcess, private base: string, private log: string[]) {}

  /** Starts WebKitWebDriver with the given environment (the app inherits it). */
  static async start(env: NodeJS.ProcessEnv): Promise<WebDriver> {
    const port = await freePort();
    const log: string[] = [];
    const proc = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    proc.stdout!.on('data', (d: Buffer) => log.push(d.toString()));
    proc.stderr!.on('data', (d: Buffer) => log.push(d.toString()));
    const base = `http://127.0.0.1:${port}`;
    for (let i = 0; i < 100; i++) {
      try {
        const r = await fetch(`${base}/status`);
        if (r.ok) return new WebDriver(proc, base, log);
      } catch { /* not up yet */ }
      await sleep(100);
    }
    proc.kill();
    throw new Error(`WebKitWebDriver did not start: ${log.join('')}`);
  }

  output(): string { return this.log.join(''); }

  private async call<T>(method: string, p: string, body?: unknown): Promise<T> {
    const res = await fetch(`${this.base}${p}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = (await res.json()) as { value: T & { error?: string; message?: string } };
    if (!res.ok) throw new Error(`WebDriver ${method} ${p}: ${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }

  async open(binary: string, args: string[]): Promise<void> {
    const value = await this.call<{ sessionId: string }>('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    this.session = value.sessionId;
  }

  execute<T = unknown>(script: string, ...args: unknown[]): Promise<T> {
    return this.call<T>('POST', `/session/${this.session}/execute/sync`, { script, args });
  }

  /** Runs an async script: the last argument is the callback, as WebDriver defines it. */
  executeAsync<T = unknown>(script: string, ...args: unknown[]): Promise<T> {
    return this.call<T>('POST', `/session/${this.session}/execute/async`, { script, args });
  }

  async screenshot(): Promise<Buffer> {
    return Buffer.from(await this.call<string>('GET', `/session/${this.session}/screenshot`), 'base64');
  }

  windowRect(): Promise<{ x: number; y: number; width: number; height: number }> {
    return this.call('GET', `/session/${this.session}/window/rect`);
  }

  setWindowRect(rect: { width?: number; height?: number; x?: number; y?: number }) {
    return this.call('POST', `/session/${this.session}/window/rect`, rect);
  }

  /** Polls a page expression until it is truthy. */
  async waitFor<T>(expr: string, timeoutMs = 15_000, what = expr): Promise<T> {
    const end = Date.now() + timeoutMs;
    let last: unknown;
    while (Date.now() < end) {
      try {
        last = await this.execute<T>(`return (${expr});`);
        if (last) return last as T;
      } catch (e) { last = e; }
      await sleep(100);
    }
    throw new Error(`timed out waiting for ${what} (last: ${String(last)})`);
  }

  async quit(): Promise<void> {
    if (this.session) {
      try { await this.call('DELETE', `/session/${this.session}`); } catch { /* app may be gone already */ }
      this.session = '';
    }
    const exited = new Promise((r) => this.proc.once('exit', r));
    this.proc.kill('SIGTERM');
    await Promise.race([exited, sleep(3000)]);
    if (this.proc.exitCode === null) this.proc.kill('SIGKILL');
  }
}
