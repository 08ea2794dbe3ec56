import fs from 'node:fs';
import http from 'node:http';
import type { AddressInfo } from 'node:net';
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
  // A page that answers, standing in for a fake sign-in form somewhere on the web.
  let page: http.Server;
  let pageOrigin = '';
  const openedNow = () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);

  beforeAll(async () => {
    page = http.createServer((_req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<form><input name="password" type="password"></form>');
    });
    await new Promise<void>((r) => page.listen(0, '127.0.0.1', r));
    pageOrigin = `http://127.0.0.1:${(page.address() as AddressInfo).port}`;
    const profile = new Profile();
    opened = recordingBrowser(profile);
    app = await App.launch({ profile });
    await app.driver.waitFor('!!document.querySelector("[data-testid=signin]")', 10_000, 'the sign-in screen');
  });
  afterAll(async () => {
    await app?.close();
    page?.close();
  });

  /** Sets `location` from a page script, after the driver's call has returned. */
  const scriptNavigates = (target: string) =>
    app.driver.execute(`window.__stayed = true; setTimeout(() => { location.href = arguments[0]; }, 0); return true;`, target);

  it.each([
    ['a web page that answers', () => `${pageOrigin}/sign-in?next=app`],
    ['a web page that cannot be reached', () => 'https://velmora-login.invalid/sign-in?next=app'],
  ])('a page script sending the window to %s: the window stays, the address goes to the browser', async (_name, where) => {
    const target = where();
    const before = openedNow().length;
    await scriptNavigates(target);
    for (let i = 0; i < 100 && !openedNow().includes(target); i++) await new Promise((r) => setTimeout(r, 100));
    expect(openedNow().slice(before)).toEqual([target]);
    await new Promise((r) => setTimeout(r, 500));
    // The same document, still the app's, and its bridge to the host still answers.
    expect(await app.driver.execute('return location.href')).toBe('velmora://app/index.html');
    expect(await app.driver.execute('return window.__stayed === true')).toBe(true);
    expect(await app.exists('[data-testid=signin]')).toBe(true);
    expect(await app.driver.executeAsync<string>(
      'window.velmoraHost.invoke("app_version").then(arguments[0], (e) => arguments[0]("error " + e.message));')).toBe('0.5.8');
    expect(openedNow().length).toBe(before + 1);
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
