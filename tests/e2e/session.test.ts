import fs from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { App, Profile } from './harness/app';
import { onPage, signInWithPassword, typeInto } from './harness/flows';
import { Service } from './harness/service';

/** Waits until the mirror of the local store on disk holds the session (written right after sign-in). */
async function sessionOnDisk(profile: Profile): Promise<void> {
  const file = path.join(profile.cacheDir(), 'local-storage.json');
  for (let i = 0; i < 100; i++) {
    try {
      const mirror = JSON.parse(fs.readFileSync(file, 'utf8')) as Record<string, string>;
      if (mirror.refreshauth_token && mirror.accessauth_token && mirror.refreshTimeauth_token) return;
    } catch { /* not written yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the session never reached local-storage.json');
}

type Request = { method: string; path: string; query: string; status: number; at: number };

/** The refresh token the mirror file on disk holds, unprotected by the running app ("" once signed out). */
async function mirroredRefresh(app: App): Promise<string> {
  const mirror = JSON.parse(fs.readFileSync(path.join(app.profile.cacheDir(), 'local-storage.json'), 'utf8'));
  const plain = await app.driver.execute<string>(
    'return window.velmoraHost.invoke("unprotect_text", { text: arguments[0] });', mirror.refreshauth_token);
  return plain.slice(0, plain.lastIndexOf(':'));
}

describe('session and sign-in against the stand-in service', () => {
  let service: Service;
  let app: App | undefined;

  beforeAll(async () => { service = await Service.start(); });
  afterAll(async () => { await service?.stop(); });
  afterEach(async () => {
    await app?.close();
    app = undefined;
    await service.control('clear');
  });

  const requests = async (): Promise<Request[]> => {
    const seen = (await service.control('requests')) as { requests?: Request[] } | Request[];
    return Array.isArray(seen) ? seen : seen.requests ?? [];
  };

  it('signs in by password and fills the user block; navigation passes through the loading page', async () => {
    app = await App.launch({ service: service.origin });
    await signInWithPassword(app);
    await app.driver.waitFor('document.querySelector("[data-testid=user-name]")?.textContent === "demo"');
    expect(await app.text('[data-testid=user-level]')).toMatch(/^\d+ уровень$/);
    expect(await app.exists('[data-testid=navbar]')).toBe(true);

    // A click shows the loading page first, then the target page.
    await app.driver.execute(`
      window.__seen = [];
      new MutationObserver(() => {
        if (document.querySelector('[data-testid=loading-page]')) window.__seen.push('loading');
        if (document.querySelector('[data-page="search"]')) window.__seen.push('search');
      }).observe(document.body, { childList: true, subtree: true });`);
    await app.click('[data-testid=nav-search]');
    await app.driver.waitFor(onPage('search'));
    const seen = await app.driver.execute<string[]>('return window.__seen;');
    expect(seen[0]).toBe('loading');
    expect(seen.at(-1)).toBe('search');
    expect(await app.driver.execute('return document.querySelector("[data-testid=nav-search]").classList.contains("active")'))
      .toBe(true);
    await app.driver.executeAsync('document.fonts.ready.then(() => setTimeout(arguments[0], 300))');
    await app.saveScreenshot('frame-search');
  });

  it('answers a wrong password with the error text and empties both fields', async () => {
    app = await App.launch({ service: service.origin });
    await typeInto(app, '[data-testid=signin-username]', 'demo');
    await typeInto(app, '[data-testid=signin-password]', 'wrong-password');
    await app.click('[data-testid=signin-submit]');
    await app.driver.waitFor('document.querySelector("[data-testid=signin-error]")?.textContent.trim().length > 0');
    expect((await app.text('[data-testid=signin-error]'))!.trim()).toBe('Ошибка авторизации. Проверьте данные');
    expect(await app.driver.execute('return document.querySelector("[data-testid=signin-username]").value')).toBe('');
    expect(await app.driver.execute('return document.querySelector("[data-testid=signin-password]").value')).toBe('');
  });

  it('signs in by e-mail code', async () => {
    app = await App.launch({ service: service.origin });
    await app.click('[data-testid=signin-other-methods]');
    await app.click('[data-testid=signin-menu-email]');
    await typeInto(app, '[data-testid=signin-email]', 'friend5@velmora.test');
    await app.click('[data-testid=signin-submit]');
    await app.driver.waitFor('!!document.querySelector("[data-testid=signin-code]")');
    let code = '';
    for (let i = 0; i < 50 && !code; i++) {
      code = await service.control('email-code', { email: 'friend5@velmora.test' })
        .then((r) => (r as { code: string }).code, () => '');
      if (!code) await new Promise((r) => setTimeout(r, 100));
    }
    await typeInto(app, '[data-testid=signin-code]', code);
    await app.click('[data-testid=signin-submit]');
    await app.driver.waitFor('document.querySelector("[data-testid=user-name]")?.textContent === "friend5"');
  });

  it('signs in from a velm://auth link handed over by a second launch', async () => {
    app = await App.launch({ service: service.origin });
    const login = await service.api<{ accessToken: string; refreshToken: string }>(
      'POST', 'app2/auth/login', { username: 'friend3', password: 'velmora-demo' });
    expect(login.status).toBe(200);
    const link = `velm://auth?access=${encodeURIComponent(login.body.accessToken)}&refresh=${encodeURIComponent(login.body.refreshToken)}`;
    const second = await app.secondInstance([link]);
    expect(second.code).toBe(0);
    // Signed out, and no sign-in started in this run: the link asks first.
    await app.driver.waitFor('document.querySelector("[data-testid=switch-dialog-text]")?.textContent.includes("friend3")', 10_000, 'the question');
    await app.driver.waitFor('document.querySelector("[data-testid=switch-accept]")?.disabled === false', 5000, '"Войти" enabled');
    await app.click('[data-testid=switch-accept]');
    await app.driver.waitFor('document.querySelector("[data-testid=user-name]")?.textContent === "friend3"');
    // Neither process, nor the page's console, nor the service writes the tokens anywhere a log would keep them.
    expect(app.pageConsole().length, 'the page console capture holds the page\'s lines').toBeGreaterThan(0);
    for (const out of [second.output, app.driver.output(), app.pageConsole().join('\n'), service.output()]) {
      expect(out).not.toContain(login.body.accessToken);
      expect(out).not.toContain(login.body.refreshToken);
    }
  });

  it('keeps the session across a restart and shows the cached user before the service answers', async () => {
    const profile = new Profile();
    app = await App.launch({ service: service.origin, profile });
    await signInWithPassword(app);
    await app.driver.waitFor('document.querySelector("[data-testid=user-name]")?.textContent === "demo"');
    await sessionOnDisk(profile);
    await app.close();

    // The service holds users/me back: whatever shows the user now comes from disk.
    await service.control('delay', { endpoint: 'users/me', ms: 15_000 });
    await service.control('requests', { clear: true });
    app = await App.launch({ service: service.origin, profile });
    await app.driver.waitFor('document.querySelector("[data-testid=user-name]")?.textContent === "demo"', 5000,
      'the cached user before users/me answers');
  });

  it('returns to the sign-in screen when the service answers 403 for users/me', async () => {
    const profile = new Profile();
    app = await App.launch({ service: service.origin, profile });
    await signInWithPassword(app);
    await sessionOnDisk(profile);
    await app.close();

    await service.control('fail', { endpoint: 'users/me', status: 403 });
    app = await App.launch({ service: service.origin, profile });
    await app.driver.waitFor('!!document.querySelector("[data-testid=signin]")', 15_000, 'the sign-in screen');
    // The ended session reaches the disk (an ending WebDriver session gives the page no moment to finish).
    for (let i = 0; i < 100 && (await mirroredRefresh(app)) !== ''; i++) await new Promise((r) => setTimeout(r, 100));
    // The session is gone for good: the next start stays signed out too.
    await app.close();
    await service.control('clear');
    app = await App.launch({ service: service.origin, profile });
    await app.driver.waitFor('!!document.querySelector("[data-testid=signin]")', 15_000, 'the sign-in screen');
    // What a later restore could bring back is on disk: the ended session, no refresh token.
    expect(await mirroredRefresh(app)).toBe('');
    expect(await app.exists('[data-testid=page-frame]')).toBe(false);
  });

  it('a token renewal answered after the sign-out does not bring the session back on the next start', async () => {
    const profile = new Profile();
    app = await App.launch({ service: service.origin, profile });
    await signInWithPassword(app);
    await sessionOnDisk(profile);
    // The renewal stamp has lapsed: the next request renews both tokens first.
    const mirrorFile = path.join(profile.cacheDir(), 'local-storage.json');
    const mirror = JSON.parse(fs.readFileSync(mirrorFile, 'utf8')) as Record<string, string>;
    mirror.refreshTimeauth_token = await app.driver.execute<string>(
      'return window.velmoraHost.invoke("protect_text", { text: "1:1" });');
    await app.close();
    fs.writeFileSync(mirrorFile, JSON.stringify(mirror, null, 2));

    await service.control('delay', { endpoint: 'users/auth/refresh', ms: 6000 });
    app = await App.launch({ service: service.origin, profile });
    await app.driver.waitFor('!!document.querySelector("[data-testid=page-frame]")', 15_000, 'the cached user');
    await new Promise((r) => setTimeout(r, 1000)); // users/me is waiting for its renewal now
    await app.click('[data-testid=nav-logout]');
    const signedOut = Date.now() / 1000;
    await app.driver.waitFor('!!document.querySelector("[data-testid=signin]")');
    // The service logs a request once answered. The renewal, under way at the
    // sign-out, is answered; the users/me it held back goes out after it: the
    // page has handled the renewal's answer.
    const log = async () => ((await service.control('requests')) as Request[]);
    let refresh: Request | undefined;
    let me: Request | undefined;
    for (let i = 0; i < 150 && !me; i++) {
      const all = await log();
      refresh = all.find((r) => r.path === '/api/users/auth/refresh');
      me = refresh && all.find((r) => r.path === '/api/users/me' && r.at >= refresh!.at + 5);
      if (!me) await new Promise((r) => setTimeout(r, 100));
    }
    expect(refresh, 'the renewal, answered').toBeDefined();
    expect(refresh!.at).toBeLessThan(signedOut);
    expect(me, 'users/me after the renewal').toBeDefined();
    expect(await app.exists('[data-testid=page-frame]')).toBe(false);
    expect(await mirroredRefresh(app)).toBe('');
    await app.close();
    await service.control('clear');

    app = await App.launch({ service: service.origin, profile });
    await app.driver.waitFor('!!document.querySelector("[data-testid=signin]")', 15_000, 'the sign-in screen');
    expect(await mirroredRefresh(app)).toBe('');
    expect(await app.exists('[data-testid=page-frame]')).toBe(false);
  });

  const connections = async () => (await service.control('events/connections')) as { count: number; usernames: string[] };
  const waitConnections = async (n: number, ms: number) => {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      if ((await connections()).count === n) return Date.now();
      await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`expected ${n} event channel connection(s), have ${(await connections()).count}`);
  };

  it('reconnects the event channel after the service drops or closes it, waiting longer each time', async () => {
    app = await App.launch({ service: service.origin });
    await signInWithPassword(app);
    await waitConnections(1, 10_000);

    await service.control('events/drop', { mode: 'error' });
    const dropped = Date.now();
    await waitConnections(0, 2000);
    const back = await waitConnections(1, 15_000);
    expect(back - dropped).toBeGreaterThanOrEqual(2900);
    expect((await connections()).usernames).toEqual(['demo']);

    // A close sent by the service (as when it restarts) is followed by a
    // reconnect too; right after the last one, the delay has grown to 6 s.
    await service.control('events/drop', { mode: 'close', code: 1001, reason: 'restart' });
    const closed = Date.now();
    await waitConnections(0, 2000);
    const again = await waitConnections(1, 20_000);
    expect(again - closed).toBeGreaterThanOrEqual(5900);
    expect((await connections()).usernames).toEqual(['demo']);
  });

  it('the event channel follows the session: closed on sign-out, opened anew for the next user', async () => {
    app = await App.launch({ service: service.origin });
    await signInWithPassword(app);
    await waitConnections(1, 10_000);
    expect((await connections()).usernames).toEqual(['demo']);


    await app.click('[data-testid=nav-logout]');
    await app.driver.waitFor('!!document.querySelector("[data-testid=signin]")');
    await waitConnections(0, 3000);

    await signInWithPassword(app, 'friend1');
    await app.driver.waitFor('document.querySelector("[data-testid=user-name]")?.textContent === "friend1"');
    await waitConnections(1, 10_000);
    expect((await connections()).usernames).toEqual(['friend1']);
  });

  it('opens the event channel on the retry after a decorated request renewed an expired access token', async () => {
    const profile = new Profile();
    app = await App.launch({ service: service.origin, profile });
    await signInWithPassword(app);
    await sessionOnDisk(profile);
    // The stored access copy, protected by the app itself, with an expiry in the past.
    const mirrorFile = path.join(profile.cacheDir(), 'local-storage.json');
    const mirror = JSON.parse(fs.readFileSync(mirrorFile, 'utf8')) as Record<string, string>;
    mirror.accessauth_token = await app.driver.execute<string>(
      'return window.velmoraHost.invoke("protect_text", { text: "stale:1" });');
    await app.close();
    fs.writeFileSync(mirrorFile, JSON.stringify(mirror, null, 2));

    await service.control('requests', { clear: true });
    app = await App.launch({ service: service.origin, profile });
    await waitConnections(1, 12_000);
    const renewals = (await requests()).filter((r) => r.path.endsWith('users/auth/access'));
    expect(renewals.length).toBeGreaterThanOrEqual(1);
    expect((await connections()).usernames).toEqual(['demo']);
  });
});
