import { execFile, spawn, type ChildProcess } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);

/** A private D-Bus session bus for one app (the tests' own, never the user's). */
export class SessionBus {
  private monitors: ChildProcess[] = [];
  private constructor(private proc: ChildProcess, readonly address: string) {}

  static async start(): Promise<SessionBus> {
    const proc = spawn('dbus-daemon', ['--session', '--nofork', '--nosyslog', '--print-address=1'], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const address = await new Promise<string>((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('dbus-daemon did not start')), 10_000);
      proc.stdout!.on('data', (d: Buffer) => {
        out += d.toString();
        const line = out.split('\n')[0];
        if (out.includes('\n') && line) { clearTimeout(timer); resolve(line.trim()); }
      });
      proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`dbus-daemon exited with ${code}`)); });
    });
    return new SessionBus(proc, address);
  }

  /** `gdbus call` on this bus; resolves with its output (GVariant text). */
  async call(dest: string, objectPath: string, method: string, ...args: string[]): Promise<string> {
    const { stdout } = await run('gdbus', ['call', '--address', this.address, '--dest', dest, '--object-path', objectPath,
      '--method', method, ...args], { timeout: 10_000 });
    return stdout;
  }

  async names(): Promise<string[]> {
    const out = await this.call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames');
    return [...out.matchAll(/'([^']+)'/g)].map((m) => m[1]);
  }

  /**
   * Watches the method calls (or signals) of one interface through the bus monitor; the
   * returned function gives everything seen so far (dbus-monitor's text).
   */
  monitor(iface: string, type: 'method_call' | 'signal' = 'method_call'): () => string {
    const p = spawn('dbus-monitor', ['--address', this.address, `type='${type}',interface='${iface}'`], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    this.monitors.push(p);
    let seen = '';
    p.stdout!.on('data', (d: Buffer) => (seen += d.toString()));
    return () => seen;
  }

  async stop(): Promise<void> {
    for (const m of this.monitors) m.kill();
    if (this.proc.exitCode === null) {
      const exited = new Promise((r) => this.proc.once('exit', r));
      this.proc.kill();
      await Promise.race([exited, new Promise((r) => setTimeout(r, 3000))]);
    }
  }
}
