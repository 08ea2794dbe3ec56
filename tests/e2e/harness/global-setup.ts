import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appBinary, artifactsDir, serverBinary } from './paths';

// Gives the tests a display and a clocked audio sink when the caller has none
// (./dev test normally provides both; this keeps `npx vitest` usable alone).
let xvfb: ChildProcess | undefined;
let pulseRuntime: string | undefined;

export async function setup() {
  for (const bin of [appBinary, serverBinary]) {
    if (!fs.existsSync(bin)) throw new Error(`${bin} is missing: build first (./dev build)`);
  }
  fs.mkdirSync(artifactsDir, { recursive: true });
  if (!process.env.DISPLAY) {
    // Xvfb takes a free display number itself and writes it once it accepts
    // clients, so runs started side by side never race for one.
    xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    const proc = xvfb;
    const display = await new Promise<string>((resolve, reject) => {
      let got = '';
      const timer = setTimeout(() => reject(new Error('Xvfb did not start within 20 s')), 20_000);
      proc.stdio[3]!.on('data', (d: Buffer) => {
        got += d.toString();
        if (got.includes('\n')) { clearTimeout(timer); resolve(got.trim()); }
      });
      proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited with ${code}`)); });
    });
    if (spawnSync('xdpyinfo', ['-display', `:${display}`], { stdio: 'ignore' }).status !== 0) {
      throw new Error(`Xvfb on :${display} does not answer`);
    }
    process.env.DISPLAY = `:${display}`;
  }
  if (!process.env.PULSE_SERVER) {
    pulseRuntime = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-pulse-'));
    const r = spawnSync('pulseaudio', ['--daemonize=yes', '--exit-idle-time=-1', '-n',
      '--load=module-null-sink sink_name=null', '--load=module-native-protocol-unix'],
      { env: { ...process.env, XDG_RUNTIME_DIR: pulseRuntime }, stdio: 'ignore' });
    if (r.status === 0) process.env.PULSE_SERVER = `unix:${pulseRuntime}/pulse/native`;
  }
}

export async function teardown() {
  if (pulseRuntime) spawnSync('pulseaudio', ['--kill'], { env: { ...process.env, XDG_RUNTIME_DIR: pulseRuntime } });
  xvfb?.kill();
}
