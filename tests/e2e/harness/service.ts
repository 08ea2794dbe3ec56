import { spawn, type ChildProcess } from 'node:child_process';
import crypto from 'node:crypto';
import net from 'node:net';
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
    private readonly extraArgs: string[],
  ) {}

  static async start(extraArgs: string[] = []): Promise<Service> {
    const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-srv-'));
    const log: string[] = [];
    const { proc, origin } = await Service.spawnOn(0, dataDir, extraArgs, log);
    return new Service(proc, origin, dataDir, log, extraArgs);
  }

  /** Starts the stopped service again on the same port with the same data (its saves, sessions and all). */
  async restart(): Promise<void> {
    if (this.proc.exitCode === null && this.proc.signalCode === null) throw new Error('the service is still running');
    const { proc } = await Service.spawnOn(Number(new URL(this.origin).port), this.dataDir, this.extraArgs, this.log);
    this.proc = proc;
  }

  private static async spawnOn(port: number, dataDir: string, extraArgs: string[], log: string[]) {
    const proc = spawn(serverBinary, ['--port', String(port), '--data', dataDir, '--media', mediaDir, '--test-controls',
      // the app's build setting for the secondary source
      '--secondary-source', 'alt.velmora.app', ...extraArgs], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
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
    return { proc, origin };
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

  /** Signs a sample user in and returns their access token. */
  async tokenOf(username: string, password = 'velmora-demo'): Promise<string> {
    const res = await this.api<{ accessToken: string }>('POST', 'app2/auth/login', { username, password });
    if (res.status !== 200) throw new Error(`sign-in of ${username}: ${res.status}`);
    return res.body.accessToken;
  }

  /**
   * Sends one text frame on the event channel as the token's user, the way
   * a player does, and closes the connection.
   */
  async sendOnEventChannel(token: string, message: unknown): Promise<void> {
    const { hostname, port } = new URL(this.origin);
    const sock = net.connect(Number(port), hostname);
    await new Promise<void>((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
    const key = crypto.randomBytes(16).toString('base64');
    sock.write(`GET /api/events/ws/connect HTTP/1.1\r\nHost: ${hostname}:${port}\r\nUpgrade: websocket\r\n` +
      `Connection: Upgrade\r\nSec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n` +
      `Authorization: Bearer ${token}\r\n\r\n`);
    const head = await new Promise<string>((resolve, reject) => {
      let got = '';
      sock.on('data', (d: Buffer) => { got += d.toString('latin1'); if (got.includes('\r\n\r\n')) resolve(got); });
      sock.once('error', reject);
    });
    if (!head.startsWith('HTTP/1.1 101')) { sock.destroy(); throw new Error(`event channel handshake: ${head.split('\r\n')[0]}`); }
    const frame = (opcode: number, payload: Buffer) => {
      const mask = crypto.randomBytes(4);
      const len = payload.length < 126 ? Buffer.from([0x80 | payload.length])
        : Buffer.from([0x80 | 126, payload.length >> 8, payload.length & 0xff]);
      const body = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
      return Buffer.concat([Buffer.from([0x80 | opcode]), len, mask, body]);
    };
    sock.write(frame(1, Buffer.from(JSON.stringify(message))));
    sock.write(frame(8, Buffer.from([0x03, 0xe8])));
    await new Promise((r) => setTimeout(r, 300));
    sock.destroy();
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
    const proc = this.proc;
    const gone = () => proc.exitCode !== null || proc.signalCode !== null;
    if (gone()) return;
    const exited = new Promise((r) => proc.once('exit', r));
    proc.kill('SIGTERM');
    await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
    if (!gone()) {
      proc.kill('SIGKILL');
      await exited;
    }
  }
}
