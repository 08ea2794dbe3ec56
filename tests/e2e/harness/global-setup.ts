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
    let n = 120;
    while (fs.existsSync(`/tmp/.X11-unix/X${n}`) || fs.existsSync(`/tmp/.X${n}-lock`)) n++;
    xvfb = spawn('Xvfb', [`:${n}`, '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], { stdio: 'ignore' });
    process.env.DISPLAY = `:${n}`;
    for (let i = 0; i < 50 && !fs.existsSync(`/tmp/.X11-unix/X${n}`); i++) await new Promise((r) => setTimeout(r, 100));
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
