import fs from 'node:fs';
import { createRequire } from 'node:module';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { App } from './harness/app';
import { onPage, signInWithPassword } from './harness/flows';
import { Service } from './harness/service';

const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

interface Finding {
  id: string;
  impact: string;
  help: string;
  nodes: string[];
}

describe('every page is usable with a screen reader and the keyboard', () => {
  let service: Service;
  let app: App;

  beforeAll(async () => {
    service = await Service.start();
    app = await App.launch({ service: service.origin });
    await signInWithPassword(app);
  });

  afterAll(async () => {
    await app?.close();
    await service?.stop();
  });

  /** The serious and critical findings of axe on the page as it is now. */
  async function axeFindings(): Promise<Finding[]> {
    if (!(await app.driver.execute<boolean>('return !!window.axe;'))) await app.driver.execute(`${axeSource}\nreturn true;`);
    return app.driver.executeAsync<Finding[]>(
      `const done = arguments[0];
       window.axe.run(document, { resultTypes: ['violations'] }).then((r) => done(r.violations
         .filter((v) => v.impact === 'serious' || v.impact === 'critical')
         .map((v) => ({ id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 5).map((n) => n.target.join(' ')) }))),
         (e) => done([{ id: 'axe-failed', impact: 'critical', help: String(e), nodes: [] }]));`);
  }

  /** Visible buttons (and elements acting as buttons) without an accessible name. */
  function namelessButtons(): Promise<string[]> {
    return app.driver.execute<string[]>(
      `const out = [];
       for (const el of document.querySelectorAll('button, [role=button], [role=slider]')) {
         const r = el.getBoundingClientRect();
         if (r.width === 0 || r.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
         const name = (el.getAttribute('aria-label') || el.textContent.replace(/\\s+/g, ' ').trim() ||
           el.getAttribute('title') || '');
         const iconOnly = [...el.querySelectorAll('[aria-hidden=true]')].map((i) => i.textContent).join('').trim();
         if (!el.getAttribute('aria-label') && (name === '' || name === iconOnly)) out.push(el.outerHTML.slice(0, 120));
       }
       return out;`);
  }

  const pages: Array<[string, () => Promise<void>]> = [
    ['home', async () => {
      await app.driver.waitFor('document.querySelectorAll("[data-testid=title-card]").length > 0', 20_000, 'the cards');
    }],
    ['title', async () => {
      expect((await app.secondInstance(['velm://anime?id=1'])).code).toBe(0);
      await app.driver.waitFor('document.querySelectorAll("[data-testid=title-episode]").length > 1', 20_000, 'the episodes');
    }],
    ['search', async () => {
      await app.click('[data-testid=nav-search]');
      await app.driver.waitFor(onPage('search'), 10_000, 'the search page');
    }],
    ['library', async () => {
      await app.click('[data-testid=nav-my]');
      await app.driver.waitFor(onPage('my'), 10_000, 'the library');
      await app.driver.waitFor('document.querySelectorAll("[data-testid=title-card]").length > 0', 10_000, 'its cards');
    }],
    ['friends', async () => {
      await app.click('[data-testid=nav-friends]');
      await app.driver.waitFor(onPage('friends'), 10_000, 'the friends page');
      await app.driver.waitFor('document.querySelectorAll("[data-testid=user-row]").length > 0', 10_000, 'its rows');
    }],
    ['profile', async () => {
      await app.click('[data-testid=user-block]');
      await app.driver.waitFor(onPage('profile'), 10_000, 'the profile');
    }],
    ['settings', async () => {
      await app.click('[data-testid=nav-settings]');
      await app.driver.waitFor(onPage('settings'), 10_000, 'the settings');
    }],
    ['player', async () => {
      expect((await app.secondInstance(['velm://anime?id=1'])).code).toBe(0);
      await app.driver.waitFor('document.querySelectorAll("[data-testid=title-episode]").length > 1', 20_000, 'the episodes');
      await app.click('[data-testid=title-episode]');
      await app.driver.waitFor(onPage('player'), 10_000, 'the player');
      await app.driver.waitFor(`document.querySelector('[data-testid=player-video]').currentTime > 0.5`, 30_000, 'the video');
      // The controls as the pointer brings them up.
      await app.driver.execute(`document.querySelector('[data-testid=player-screen]').dispatchEvent(new PointerEvent('pointermove', { bubbles: true }));`);
    }],
  ];

  it.each(pages)('%s', async (name, open) => {
    await open();
    await new Promise((r) => setTimeout(r, 700)); // the loading stage and the page's first drawing
    const findings = await axeFindings();
    expect(findings, `${name}: ${JSON.stringify(findings, null, 1)}`).toEqual([]);
    expect(await namelessButtons(), name).toEqual([]);
  });
});
