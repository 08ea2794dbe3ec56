import { spawn, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { mediaDir, serverBinary } from './paths';

/** The stand-in service, started fresh on a free port with test controls. */
export class Service {
  private constructor(
    private proc: ChildProcess,
    readonly origin: string,
    readonly dataDir: string,
    private log: string[],
  ) {}

  static async start(extraArgs: string[] = []): Promise<Service> {
    const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-srv-'));
    const proc = spawn(serverBinary, ['--port', '0', '--data', dataDir, '--media', mediaDir, '--test-controls',
      // the app's build setting for the secondary source
      '--secondary-source', 'alt.velmora.app', ...extraArgs], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const log: string[] = [];
    const origin = await new Promise<string>((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error(`service did not start:\n${log.join('')}`)), 30_000);
      proc.stdout!.on('data', (d: Buffer) => {
        out += d.toString();
        log.push(d.toString());
        const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
        if (m) { clearTimeout(timer); resolve(m[1]); }
      });
      proc.stderr!.on('data', (d: Buffer) => log.push(d.toString()));
      proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`service exited with ${code}:\n${log.join('')}`)); });
    });
    return new Service(proc, origin, dataDir, log);
  }

  output(): string { return this.log.join(''); }

  mediaDir(): string { return mediaDir; }

  async api<T = unknown>(method: string, p: string, body?: unknown, token?: string): Promise<{ status: number; body: T }> {
    const headers: Record<string, string> = {};
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (token) headers.Authorization = `Bearer ${token}`;
    const res = await fetch(`${this.origin}/api/${p}`, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    let parsed: unknown = text;
    try { parsed = JSON.parse(text); } catch { /* plain text answer */ }
    return { status: res.status, body: parsed as T };
  }

  /** A test control of the stand-in service (only with --test-controls). */
  async control(p: string, body: unknown = {}): Promise<unknown> {
    const res = await fetch(`${this.origin}/__test/${p}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`test control ${p}: ${res.status} ${await res.text()}`);
    const text = await res.text();
    try { return JSON.parse(text); } catch { return text; }
  }

  async stop(): Promise<void> {
    if (this.proc.exitCode !== null) return;
    const exited = new Promise((r) => this.proc.once('exit', r));
    this.proc.kill('SIGTERM');
    await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
    if (this.proc.exitCode === null) this.proc.kill('SIGKILL');
  }
}
