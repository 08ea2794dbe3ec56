import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { App, Profile } from './harness/app';
import { onPage, signInWithPassword, typeInto } from './harness/flows';
import { Service } from './harness/service';

describe('settings against the stand-in service', () => {
  let service: Service;
  let app: App | undefined;
  const profile = new Profile();

  beforeAll(async () => { service = await Service.start(); });
  afterAll(async () => { await service?.stop(); });
  afterEach(async () => {
    await app?.close();
    app = undefined;
  });

  const openSettings = async () => {
    await app!.driver.waitFor('!!document.querySelector("[data-testid=nav-settings]")');
    await app!.click('[data-testid=nav-settings]');
    await app!.driver.waitFor(onPage('settings'));
  };

  it('keeps a changed setting across a restart', async () => {
    app = await App.launch({ service: service.origin, profile });
    await signInWithPassword(app);
    await openSettings();
    expect(await app.text('[data-testid=settings-version]')).toMatch(/^\d+\.\d+\.\d+ \(linux\)$/);
    expect(await app.text('[data-testid=skips-value]')).toBe('Текущее значение: Проверенные');
    await app.click('[data-testid=skips-all]');
    await typeInto(app, '[data-testid=fav-trans]', 'sub');
    await app.driver.waitFor('document.querySelectorAll("[data-testid=fav-suggestion]").length === 3');
    await app.click('[data-testid=fav-suggestion]');
    await app.driver.executeAsync('document.fonts.ready.then(() => setTimeout(arguments[0], 800))');
    await app.saveScreenshot('settings');
    await typeInto(app, '[data-testid=settings-filter]', 'ОПЕНИНГ');
    await app.driver.waitFor('document.querySelectorAll("[data-testid=settings-block]:not([hidden]) mark").length === 2', 5000, 'the marks');
    expect(await app.driver.execute('return document.querySelector("[data-testid=settings-filter]").value;')).toBe('опенинг');
    await app.saveScreenshot('settings-filter');
    await app.close();

    app = await App.launch({ service: service.origin, profile });
    await openSettings();
    expect(await app.text('[data-testid=skips-value]')).toBe('Текущее значение: Все');
    expect(await app.driver.execute('return document.querySelector("[data-testid=fav-trans]").value;')).toBe('Crunchyroll.Subtitles');
  });

  it('changes the password, and the new one signs in', async () => {
    app = await App.launch({ service: service.origin, profile });
    await openSettings();
    await typeInto(app, '[data-testid=password-new]', 'short');
    await typeInto(app, '[data-testid=password-repeat]', 'short');
    await app.click('[data-testid=password-submit]');
    expect(await app.text('[data-testid=password-message]')).toBe('Пароль слишком ненадежный!');
    await typeInto(app, '[data-testid=password-new]', 'new-secret-42');
    await typeInto(app, '[data-testid=password-repeat]', 'new-secret-42');
    await app.click('[data-testid=password-submit]');
    await app.driver.waitFor('document.querySelector("[data-testid=password-message]")?.textContent === "Пароль успешно изменен!"',
      10_000, 'the success line');
    await app.click('[data-testid=nav-logout]');
    await app.driver.waitFor('!!document.querySelector("[data-testid=signin]")', 10_000, 'the sign-in screen');
    await signInWithPassword(app, 'demo', 'new-secret-42');
    expect((await service.api('POST', 'app2/auth/login', { username: 'demo', password: 'velmora-demo' })).status).toBe(401);
  });
});
