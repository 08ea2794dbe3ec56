import type { App } from './app';

/** Types into an input the way a user would, so the page's handlers see it. */
export async function typeInto(app: App, selector: string, value: string): Promise<void> {
  await app.driver.waitFor(`!!document.querySelector(${JSON.stringify(selector)})`);
  await app.driver.execute(
    `const el = document.querySelector(arguments[0]);
     el.focus();
     el.value = arguments[1];
     el.dispatchEvent(new Event('input', { bubbles: true }));`,
    selector, value);
}

/** Password sign-in through the sign-in screen; waits for the frame. */
export async function signInWithPassword(app: App, username = 'demo', password = 'velmora-demo'): Promise<void> {
  await typeInto(app, '[data-testid=signin-username]', username);
  await typeInto(app, '[data-testid=signin-password]', password);
  await app.click('[data-testid=signin-submit]');
  await app.driver.waitFor('!!document.querySelector("[data-testid=page-frame]")', 15_000, 'the page frame after sign-in');
}

export const onPage = (name: string) => `!!document.querySelector('[data-page="${name}"]')`;
