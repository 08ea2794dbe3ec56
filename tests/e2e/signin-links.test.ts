import fs from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { App, Profile, runSecondInstance } from './harness/app';
import { signInWithPassword } from './harness/flows';
import { Service } from './harness/service';

type Tokens = { accessToken: string; refreshToken: string };
const TOKEN_KEYS = ['accessauth_token', 'refreshauth_token', 'refreshTimeauth_token'];

describe('sign-in links while signed in ask before switching accounts', () => {
  let service: Service;
  let app: App | undefined;

  beforeAll(async () => { service = await Service.start(); });
  afterAll(async () => { await service?.stop(); });
  afterEach(async () => {
    await app?.close();
    app = undefined;
    await service.control('clear');
  });

  const login = async (username: string): Promise<Tokens> => {
    const res = await service.api<Tokens>('POST', 'app2/auth/login', { username, password: 'velmora-demo' });
    expect(res.status).toBe(200);
    return res.body;
  };
  const linkFor = (t: Tokens) =>
    `velm://auth?access=${encodeURIComponent(t.accessToken)}&refresh=${encodeURIComponent(t.refreshToken)}`;

  /** The session's protected copies in the mirror file, once all three are there. */
  const mirroredSession = async (profile: Profile): Promise<string> => {
    const file = path.join(profile.cacheDir(), 'local-storage.json');
    for (let i = 0; i < 100; i++) {
      try {
        const mirror = JSON.parse(fs.readFileSync(file, 'utf8')) as Record<string, string>;
        if (TOKEN_KEYS.every((k) => mirror[k])) return JSON.stringify(TOKEN_KEYS.map((k) => mirror[k]));
      } catch { /* not written yet */ }
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error('the session never reached local-storage.json');
  };
  /** The plain refresh token of the mirror file, unprotected by the app itself. */
  const mirroredRefresh = async (a: App): Promise<string> => {
    const mirror = JSON.parse(fs.readFileSync(path.join(a.profile.cacheDir(), 'local-storage.json'), 'utf8'));
    const plain = await a.driver.execute<string>(
      'return window.velmoraHost.invoke("unprotect_text", { text: arguments[0] });', mirror.refreshauth_token);
    return plain.slice(0, plain.lastIndexOf(':'));
  };
  const userName = () => app!.text('[data-testid=user-name]');
  const dialogShown = () => app!.exists('[data-testid=switch-dialog]');

  async function signedInAsDemo(): Promise<App> {
    const profile = new Profile();
    app = await App.launch({ service: service.origin, profile });
    await signInWithPassword(app);
    await app.driver.waitFor('document.querySelector("[data-testid=user-name]")?.textContent === "demo"');
    await mirroredSession(profile);
    return app;
  }

  it('another account only after "Войти"; "Отмена" and refused tokens keep demo; demo\'s own link changes nothing visible', async () => {
    const a = await signedInAsDemo();

    // A link for demo's own account: the tokens are replaced quietly.
    const own = await login('demo');
    const before = await mirroredSession(a.profile);
    expect((await a.secondInstance([linkFor(own)])).code).toBe(0);
    for (let i = 0; i < 100 && (await mirroredSession(a.profile)) === before; i++) await new Promise((r) => setTimeout(r, 100));
    // The three copies are written one after another: wait for the refresh token's.
    for (let i = 0; i < 50 && (await mirroredRefresh(a)) !== own.refreshToken; i++) await new Promise((r) => setTimeout(r, 100));
    expect(await mirroredRefresh(a)).toBe(own.refreshToken);
    expect(await dialogShown()).toBe(false);
    expect(await userName()).toBe('demo');

    const kept = await mirroredSession(a.profile);

    // A link for friend1: demo stays signed in while the dialog asks.
    const friend = await login('friend1');
    const second = await a.secondInstance([linkFor(friend)]);
    expect(second.code).toBe(0);
    await a.driver.waitFor('!!document.querySelector("[data-testid=switch-dialog]")', 10_000, 'the dialog');
    expect(await a.text('[data-testid=switch-dialog-text]')).toBe('Войти как friend1?');
    expect(await userName()).toBe('demo');
    await a.click('[data-testid=switch-cancel]');
    expect(await dialogShown()).toBe(false);

    // Tokens the service refuses: dropped, nothing shown, nothing stored. The page
    // reports the drop: this later link handled in full is also the sign that the
    // declined one above left nothing behind.
    const dropped = () => a.pageConsole().filter((l) => l.includes('a sign-in link was dropped')).length;
    const refused = await a.secondInstance(['velm://auth?access=not-a-token&refresh=not-a-refresh-token']);
    expect(refused.code).toBe(0);
    for (let i = 0; i < 100 && dropped() === 0; i++) await new Promise((r) => setTimeout(r, 100));
    expect(dropped(), 'the page reported the refused link').toBe(1);
    expect(await dialogShown()).toBe(false);
    expect(await userName()).toBe('demo');
    expect(await mirroredSession(a.profile)).toBe(kept);
    expect(await mirroredRefresh(a)).toBe(own.refreshToken);
    // The refused and the declined link's tokens reached no log, the page's console included.
    expect(a.pageConsole().length).toBeGreaterThan(0);
    for (const out of [second.output, refused.output, a.driver.output(), a.pageConsole().join('\n'), service.output()]) {
      for (const secret of [friend.accessToken, friend.refreshToken, 'not-a-token', 'not-a-refresh-token']) {
        expect(out).not.toContain(secret);
      }
    }
  });

  it('"Войти" switches to the other account, and the event channel follows', async () => {
    const a = await signedInAsDemo();
    const friend = await login('friend1');
    expect((await a.secondInstance([linkFor(friend)])).code).toBe(0);
    await a.driver.waitFor('!!document.querySelector("[data-testid=switch-dialog]")', 10_000, 'the dialog');
    // "Войти" answers only once the question has been on screen for a second.
    await a.driver.waitFor('document.querySelector("[data-testid=switch-accept]")?.disabled === false', 5000, '"Войти" enabled');
    await a.click('[data-testid=switch-accept]');
    await a.driver.waitFor('document.querySelector("[data-testid=user-name]")?.textContent === "friend1"', 5000);
    expect(await dialogShown()).toBe(false);
    for (let i = 0; i < 100; i++) {
      const open = (await service.control('events/connections')) as { usernames: string[] };
      if (open.usernames.length === 1 && open.usernames[0] === 'friend1') break;
      await new Promise((r) => setTimeout(r, 100));
    }
    expect(((await service.control('events/connections')) as { usernames: string[] }).usernames).toEqual(['friend1']);
    for (let i = 0; i < 50 && (await mirroredRefresh(a)) !== friend.refreshToken; i++) await new Promise((r) => setTimeout(r, 100));
    expect(await mirroredRefresh(a)).toBe(friend.refreshToken);
  });

  it('a burst of links for another account while the app starts keeps the user and asks', async () => {
    const first = await signedInAsDemo();
    const profile = first.profile;
    const kept = await mirroredSession(profile);
    await first.close();
    app = undefined;
    const friend = await login('friend1');

    // Start the app again and hand it friend1's link over and over while it
    // starts: before the page listens, while it reads the stored session, and
    // after the user is shown.
    const marker = path.join(profile.runtimeDir, 'app.velmora.desktop.sock');
    let launched: App | undefined;
    let launchFailed: unknown;
    const launching = App.launch({ service: service.origin, profile }).then((a) => (launched = a), (e) => (launchFailed = e));
    for (let i = 0; i < 400 && !fs.existsSync(marker); i++) await new Promise((r) => setTimeout(r, 25));
    expect(fs.existsSync(marker)).toBe(true);
    const outputs: string[] = [];
    let afterShown = 0;
    for (let i = 0; i < 200 && afterShown < 3 && !launchFailed; i++) {
      const handed = await runSecondInstance(profile, service.origin, [linkFor(friend)]);
      expect(handed.code).toBe(0);
      outputs.push(handed.output);
      if (launched && (await launched.exists('[data-testid=user-name]'))) afterShown++;
    }
    await launching;
    if (launchFailed) throw launchFailed;
    app = launched!;
    await app.driver.waitFor('!!document.querySelector("[data-testid=switch-dialog]")', 10_000, 'the question');
    expect(await app.text('[data-testid=switch-dialog-text]')).toBe('Войти как friend1?');
    await app.driver.waitFor('document.querySelector("[data-testid=user-name]")?.textContent === "demo"', 10_000, 'demo');
    expect(await mirroredSession(profile)).toBe(kept);
    await app.click('[data-testid=switch-cancel]');
    await new Promise((r) => setTimeout(r, 500));
    expect(await userName()).toBe('demo');
    expect(await dialogShown()).toBe(false);
    expect(await mirroredSession(profile)).toBe(kept);
    for (const out of [...outputs, app.driver.output()]) {
      for (const secret of [friend.accessToken, friend.refreshToken]) expect(out).not.toContain(secret);
    }
  });

  it('a link while signed out asks; "Отмена" leaves the user signed out', async () => {
    const profile = new Profile();
    app = await App.launch({ service: service.origin, profile });
    await app.driver.waitFor('!!document.querySelector("[data-testid=signin]")', 10_000, 'the sign-in screen');
    const friend = await login('friend1');
    expect((await app.secondInstance([linkFor(friend)])).code).toBe(0);
    await app.driver.waitFor('!!document.querySelector("[data-testid=switch-dialog]")', 10_000, 'the question');
    expect(await app.text('[data-testid=switch-dialog-text]')).toBe('Войти как friend1?');
    await app.click('[data-testid=switch-cancel]');
    expect(await dialogShown()).toBe(false);
    await new Promise((r) => setTimeout(r, 1000));
    expect(await app.exists('[data-testid=signin]')).toBe(true);
    expect(await app.exists('[data-testid=page-frame]')).toBe(false);
    let mirror: Record<string, string> = {};
    try {
      mirror = JSON.parse(fs.readFileSync(path.join(profile.cacheDir(), 'local-storage.json'), 'utf8'));
    } catch { /* nothing stored at all */ }
    expect(mirror.refreshauth_token).toBeUndefined();
  });
});
