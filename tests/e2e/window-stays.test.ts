import fs from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { App, Profile } from './harness/app';

/**
 * A stand-in for the system's browser in this user's sandbox: the desktop's
 * default handler for http and https records the addresses it is given
 * (through the real opener, without launching anything else).
 */
function recordingBrowser(profile: Profile): string {
  const opened = path.join(profile.home, 'opened.txt');
  const script = path.join(profile.home, 'recording-browser.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const apps = path.join(profile.dataHome, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'velmora-recording-browser.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Recording browser', `Exec=${script} %u`, 'NoDisplay=true',
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;', '',
  ].join('\n'));
  const config = path.join(profile.home, 'config');
  fs.mkdirSync(config, { recursive: true });
  fs.writeFileSync(path.join(config, 'mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/http=velmora-recording-browser.desktop',
    'x-scheme-handler/https=velmora-recording-browser.desktop', '',
  ].join('\n'));
  return opened;
}

describe('the window never leaves the application', () => {
  let app: App;
  let opened: string;
  const openedNow = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);

  beforeAll(async () => {
    const profile = new Profile();
    opened = recordingBrowser(profile);
    app = await App.launch({ profile });
    await app.driver.waitFor('!!document.querySelector("[data-testid=signin]")', 10_000, 'the sign-in screen');
  });
  afterAll(async () => {
    await app?.close();
  });

  /** Sets `location` from a page script, after the driver's call has returned. */
  const scriptNavigates = (target: string) =>
    app.driver.execute(`window.__stayed = true; setTimeout(() => { location.href = arguments[0]; }, 0); return true;`, target);

  it('a page script sending the window to a web page: the window stays, the address goes to the browser', async () => {
    const target = 'https://velmora-login.example/sign-in?next=app';
    await scriptNavigates(target);
    for (let i = 0; i < 100 && !openedNow().includes(target); i++) await new Promise((r) => setTimeout(r, 100));
    expect(openedNow()).toEqual([target]);
    await new Promise((r) => setTimeout(r, 500));
    // The same document, still the app's, and its bridge to the host still answers.
    expect(await app.driver.execute('return location.href')).toBe('velmora://app/index.html');
    expect(await app.driver.execute('return window.__stayed === true')).toBe(true);
    expect(await app.exists('[data-testid=signin]')).toBe(true);
    expect(await app.driver.executeAsync<string>(
      'window.velmoraHost.invoke("app_version").then(arguments[0], (e) => arguments[0]("error " + e.message));')).toBe('0.5.8');
  });

  it.each([
    ['a data: document', 'data:text/html,<form><input name=password></form>'],
    ['a local file', 'file:///etc/hostname'],
  ])('a page script sending the window to %s: refused, nothing opened', async (_name, target) => {
    const before = openedNow().length;
    await scriptNavigates(target);
    await new Promise((r) => setTimeout(r, 1500));
    await app.driver.waitFor('location.href === "velmora://app/index.html" && !!window.velmoraHost', 10_000, 'the app page');
    expect(await app.exists('[data-testid=signin]')).toBe(true);
    expect(openedNow().length).toBe(before);
  });
});
