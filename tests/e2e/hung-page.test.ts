import fs from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { App, Profile } from './harness/app';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** The processes run for `profile` (told apart by their HOME) whose command line holds `name`. */
function processesOf(profile: Profile, name: string): number[] {
  return fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number).filter((pid) => {
    try {
      if (!fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0].endsWith(name)) return false;
      return fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${profile.home}`);
    } catch {
      return false;
    }
  });
}
const alive = (pid: number) => {
  try {
    return !/\) [ZTt] /.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
};

// A deadlock in the page's process (WebKit's media pipeline can leave one
// while a stream starts) would otherwise freeze the window for good.
describe('a page process that stops answering', () => {
  const profile = new Profile();
  let app: App;
  let stopped: number[] = [];

  beforeAll(async () => {
    app = await App.launch({ profile });
    await app.driver.waitFor('!!document.querySelector("[data-testid=signin]")', 10_000, 'the sign-in screen');
  });
  afterAll(async () => {
    for (const pid of stopped) try { process.kill(pid, 'SIGCONT'); } catch { /* gone */ }
    // The driver's session went with the ended process: the app is ended by hand.
    for (const pid of processesOf(profile, '/velmora')) process.kill(pid, 'SIGTERM');
    await app?.driver.quit();
  });

  it('is ended after its grace, and the window loads its page again in a new one', async () => {
    const before = processesOf(profile, 'WebKitWebProcess');
    expect(before.length).toBe(1);
    for (const pid of before) process.kill(pid, 'SIGSTOP');
    stopped = before;
    const ended = 'the web process did not answer for 15 s; ending it';
    for (let end = Date.now() + 40_000; !app.driver.output().includes(ended) && Date.now() < end;) await sleep(250);
    expect(app.driver.output()).toContain(ended);
    // The page starts again in a new process: its start-up reports to the console once more.
    const restartedAt = () => app.driver.output().indexOf('the web process was terminated; loading the page again');
    for (let end = Date.now() + 30_000; Date.now() < end; await sleep(250)) {
      const at = restartedAt();
      if (at >= 0 && app.driver.output().slice(at).includes('velmora page')) break;
    }
    expect(restartedAt()).toBeGreaterThan(0);
    expect(app.driver.output().slice(restartedAt())).toContain('velmora page');
    const after = processesOf(profile, 'WebKitWebProcess').filter(alive);
    expect(after.length).toBe(1);
    expect(before).not.toContain(after[0]);
    expect(before.some(alive)).toBe(false);
  }, 90_000);
});
