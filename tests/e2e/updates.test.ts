import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { App } from './harness/app';
import { appBinary, nextAppBinary } from './harness/paths';
import { Service } from './harness/service';

const MANIFEST = '/pcapp/linux/x86_64/manifest.json';
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const digest = (file: string) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const versionOf = (binary: string) => {
  try {
    return execFileSync(binary, ['--version'], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim();
  } catch {
    return '';
  }
};

/** A copy of the app in a folder of its own: the update replaces this copy, never the build's binary. */
function copyOfApp(): { dir: string; binary: string } {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-app-'));
  const binary = path.join(dir, 'velmora');
  fs.copyFileSync(appBinary, binary);
  fs.chmodSync(binary, 0o755);
  return { dir, binary };
}

/** Processes whose program is `binary` (" (deleted)" once the file was replaced under them). */
function processesOf(binary: string): { pid: number; exe: string }[] {
  const found: { pid: number; exe: string }[] = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const exe = fs.readlinkSync(`/proc/${entry}/exe`);
      if (exe === binary || exe === `${binary} (deleted)`) found.push({ pid: Number(entry), exe });
    } catch { /* gone, or not ours */ }
  }
  return found;
}

/** The process's state letter (R running, S sleeping, D in a disk wait, Z ended), or "?" once it is gone. */
function stateOf(pid: number): string {
  try {
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /s, '').split(' ')[0];
  } catch {
    return '?';
  }
}

async function until<T>(get: () => T | Promise<T>, what: string, ms = 30_000): Promise<NonNullable<T>> {
  const end = Date.now() + ms;
  for (;;) {
    const value = await get();
    if (value) return value as NonNullable<T>;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Every change of the update screen's rows and every "Started" event is sent to the
// stand-in service's report list as it happens, so that what the screen showed just
// before the process ended is kept.
const RECORDER = `
  const [origin, run] = arguments;
  let seq = 0;
  const send = (kind, value) => fetch(origin + '/api/reports/catch/', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, keepalive: true,
    body: JSON.stringify({ classification: kind + run, error: JSON.stringify({ seq: seq++, value }) }),
  }).catch(() => {});
  const rows = () => [...document.querySelectorAll('[data-testid=update-current], [data-testid=update-done]')]
    .map((r) => r.textContent.replace(/^check/, '').trim());
  let last = '';
  const look = () => {
    const now = rows();
    const key = JSON.stringify(now);
    if (now.length && key !== last) { last = key; send('e2e-update-rows', now); }
  };
  look();
  new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true });
  window.velmoraHost.listen('updater://progress', (p) => { if (p.event === 'Started') send('e2e-update-started', p.data); });
`;

describe('self-update against the stand-in service', () => {
  let service: Service;
  let app: App | undefined;
  let copy: { dir: string; binary: string } | undefined;
  let nextVersion = '';
  const started: number[] = [];

  beforeAll(async () => {
    if (!fs.existsSync(`${nextAppBinary}.minisig`))
      throw new Error(`${nextAppBinary} and its signature are missing: build with minisign installed (./dev build)`);
    nextVersion = fs.readFileSync(`${nextAppBinary}.version`, 'utf8').trim();
    service = await Service.start(['--update-package', nextAppBinary, '--update-version', nextVersion,
      '--app-version', versionOf(appBinary)]);
  });
  afterAll(async () => { await service?.stop(); });
  afterEach(async () => {
    await app?.driver.quit();
    app = undefined;
    for (const pid of started.splice(0)) {
      try { process.kill(pid, 'SIGTERM'); } catch { /* already gone */ }
      await until(() => !fs.existsSync(`/proc/${pid}`), `process ${pid} to end`, 10_000).catch(() => process.kill(pid, 'SIGKILL'));
    }
    if (copy) fs.rmSync(copy.dir, { recursive: true, force: true });
    copy = undefined;
    await service.control('clear');
  });

  const reports = async (kind: string) => {
    const all = (await service.control('reports')) as { classification: string; error: string }[];
    return all.filter((r) => r.classification === kind)
      .map((r) => JSON.parse(r.error) as { seq: number; value: unknown })
      .sort((a, b) => a.seq - b.seq)
      .map((r) => r.value);
  };

  let runs = 0;
  /** Starts a copy of the app with the recorder; its reports carry this run's tag. */
  async function launchWithRecorder(): Promise<string> {
    const tag = `-${++runs}`;
    copy = copyOfApp();
    app = await App.launch({ service: service.origin, binary: copy.binary });
    await app.driver.execute(RECORDER, service.origin, tag);
    return tag;
  }

  it.each([
    ['with', 'newer', { contentLength: fs.existsSync(nextAppBinary) ? fs.statSync(nextAppBinary).size : -1 }],
    ['without', 'no-length', {}],
  ])('a newer version offered %s a length: the steps in order, then the app comes back as the new version',
    async (_with, offer, startedData) => {
      // The manifest waits until the recorder is in place; the package comes in pieces.
      await service.control('update', { offer, manifestDelayMs: 2500, chunkDelayMs: 120 });
      const tag = await launchWithRecorder();
      const before = digest(copy!.binary);

      await until(async () => versionOf(copy!.binary) === nextVersion, 'the copy to become the new version', 60_000);
      // Under load the old instance may take a while to end (its web view's processes go first).
      let seen = '';
      const running = await until(() => {
        const p = processesOf(copy!.binary);
        seen = JSON.stringify(p.map(({ pid, exe }) => ({ pid, exe, state: stateOf(pid) })));
        return p.length === 1 && p[0].exe === copy!.binary ? p[0] : undefined;
      }, 'the new version to run in place of the old one', 60_000).catch((err: Error) => {
        throw new Error(`${err.message}; the app's processes at the end: ${seen}`);
      });
      started.push(running.pid);
      expect(digest(copy!.binary)).toBe(digest(nextAppBinary));
      expect(digest(copy!.binary)).not.toBe(before);
      expect(fs.readdirSync(copy!.dir)).toEqual(['velmora']);
      // The new instance holds the single-instance marker.
      await until(() => fs.existsSync(path.join(app!.profile.runtimeDir, 'app.velmora.desktop.sock')), 'the marker');

      expect(await reports(`e2e-update-started${tag}`)).toEqual([startedData]);
      const states = await until(async () => {
        const s = (await reports(`e2e-update-rows${tag}`)) as string[][];
        return s.some((r) => r[0] === 'Установка обновления...') ? s : undefined;
      }, 'the install step on the screen', 10_000);
      const expected = [
        ['Найдено обновление...'],
        ['Загрузка обновления...', 'Найдено обновление'],
        ['Обновление загружено...', 'Найдено обновление', 'Загрузка обновления'],
        ['Установка обновления...', 'Найдено обновление', 'Загрузка обновления', 'Обновление загружено'],
      ];
      // Every state shown is one of the four, in this order; the download and install states are among them.
      const order = states.map((s) => expected.findIndex((e) => JSON.stringify(e) === JSON.stringify(s)));
      expect(order).not.toContain(-1);
      expect([...order].sort()).toEqual(order);
      expect(order).toContain(2);
      expect(order).toContain(3);
    });

  it('a tampered package is never installed and the app returns to normal use', async () => {
    await service.control('update', { offer: 'tampered', chunkDelayMs: 20 });
    copy = copyOfApp();
    const before = digest(copy.binary);
    app = await App.launch({ service: service.origin, binary: copy.binary });
    await app.driver.waitFor('!!document.querySelector("[data-testid=update-failed]")', 60_000, 'the failure line');
    expect(await app.text('[data-testid=update-failed]')).toBe('Не удалось установить обновление');
    expect(digest(copy.binary)).toBe(before);
    expect(fs.readdirSync(copy.dir)).toEqual(['velmora']);
    expect(versionOf(copy.binary)).not.toBe(nextVersion);

    await app.click('[data-testid=update-back]');
    await app.driver.waitFor('!!document.querySelector("[data-testid=signin]")', 10_000, 'the sign-in screen');
    expect(await app.exists('[data-testid=update-screen]')).toBe(false);
    expect(await app.exists('[data-testid=titlebar]')).toBe(true);
  });

  it.each([
    ['204', 'none'],
    ['the current version', 'current'],
    ['a manifest without a signature', 'no-signature'],
    ['a bad pub_date', 'bad-date'],
  ])('%s changes nothing visible', async (_name, offer) => {
    await service.control('update', { offer });
    await service.control('requests', { clear: true });
    copy = copyOfApp();
    const before = digest(copy.binary);
    app = await App.launch({ service: service.origin, binary: copy.binary });
    await app.driver.waitFor('!!document.querySelector("[data-testid=signin]")', 10_000, 'the sign-in screen');
    await until(async () => {
      const seen = (await service.control('requests')) as { path: string }[];
      return seen.some((r) => r.path === MANIFEST);
    }, 'the update check');
    // The page has handled the check's answer: a check asked through the same bridge
    // after the page's own has settled, and a manifest the app refuses is reported.
    await app.driver.executeAsync('window.velmoraHost.invoke("updater_check").then(() => arguments[0](), () => arguments[0]());');
    if (offer === 'no-signature' || offer === 'bad-date') {
      await until(() => app!.pageConsole().some((l) => l.includes('the update check failed')), 'the reported failure', 10_000);
    }
    expect(await app.exists('[data-testid=update-screen]')).toBe(false);
    expect(await app.exists('[data-testid=signin]')).toBe(true);
    expect(digest(copy.binary)).toBe(before);
  });
});
