import zlib from 'node:zlib';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { App, Profile } from './harness/app';
import { onPage, signInWithPassword, typeInto } from './harness/flows';
import { Service } from './harness/service';

const row = (name: string, within = '') => `${within} [data-testid=user-row][data-username="${name}"]`.trim();

/** Width and height of a PNG, or undefined when the bytes are not one. */
function pngSize(bytes: Buffer): { width: number; height: number } | undefined {
  if (bytes.length < 24 || bytes.toString('latin1', 1, 4) !== 'PNG' || bytes.toString('latin1', 12, 16) !== 'IHDR') return undefined;
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

/** A real 1-bit grey PNG of the given size: small on disk, gigabytes once decoded. */
function hugePng(width: number, height: number): Buffer {
  const chunk = (type: string, data: Buffer) => {
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const out = Buffer.alloc(8 + data.length + 4);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(zlib.crc32(body), 8 + data.length);
    return out;
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 1; // bit depth
  ihdr[9] = 0; // grey
  const rows = Buffer.alloc((1 + Math.ceil(width / 8)) * height); // filter byte 0, all pixels black
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// No screenshots here: once the page has written to the console (a first
// read of the user cache does), WebKitWebDriver's snapshot can stall.
describe('friends and profiles against the stand-in service', () => {
  let service: Service;
  let app: App | undefined;
  const profile = new Profile();

  beforeAll(async () => { service = await Service.start(); });
  afterAll(async () => { await service?.stop(); });
  afterEach(async () => {
    await app?.close();
    app = undefined;
    await service.control('clear');
  });

  const openFriends = async () => {
    await app!.click('[data-testid=nav-friends]');
    await app!.driver.waitFor(onPage('friends'));
  };

  it("shows a friend's watch message from the event channel as their presence line, which opens the title", async () => {
    await service.sendOnEventChannel(await service.tokenOf('friend3'), {
      key: 'send_watch_data',
      value: { anime_id: 3, episode: 4, translation: 'AniDUB', time: 3725, agent: 'Desktop App', anime_title: 'Тестовый тайтл' },
    });
    app = await App.launch({ service: service.origin, profile });
    await signInWithPassword(app);
    await openFriends();
    await app.driver.waitFor(`!!document.querySelector('${row('friend3')} [data-testid=user-activity]')`, 10_000, 'friend3 activity');
    expect(await app.text(`${row('friend3')} [data-testid=user-activity]`))
      .toBe('смотрит Тестовый тайтл, 4 серия, AniDUB, 01:02:05');
    expect(await app.text('[data-testid=friends-count]')).toBe('(12)');
    expect(await app.driver.execute('return document.querySelectorAll("[data-testid=friends-page-button]").length;')).toBe(3);
    await app.click(`${row('friend3')} [data-testid=activity-link]`);
    await app.driver.waitFor(onPage('anime'), 10_000, 'the title page');
    const [title] = (await service.api<{ titles: { russian: string } }[]>('GET', 'anime/ids?ids=3')).body;
    await app.driver.waitFor(`document.querySelector("[data-testid=title-name]")?.textContent === ${JSON.stringify(title.titles.russian)}`,
      10_000, 'the title watched');
  });

  it('accepts one received request and declines another; the answers stay when the columns are drawn again', async () => {
    app = await App.launch({ service: service.origin, profile });
    await openFriends();
    const inRequests = (name: string, part: string) => `${row(name, '[data-testid=friend-requests]')} [data-testid=${part}]`;
    await app.driver.waitFor(`!!document.querySelector('${inRequests('haru', 'decline-request')}')`, 10_000, 'the request of haru');
    await app.driver.waitFor(`document.querySelector('[data-testid=friends-count]')?.textContent === '(12)'`, 10_000, 'the count');
    await app.click(inRequests('aoi', 'accept-request'));
    await app.click(inRequests('haru', 'decline-request'));
    await app.driver.waitFor(`document.querySelector('${inRequests('aoi', 'request-outcome')}')?.textContent === 'Заявка принята'`,
      10_000, 'the accepted label');
    await app.driver.waitFor(`document.querySelector('${inRequests('haru', 'request-outcome')}')?.textContent === 'Заявка отклонена'`,
      10_000, 'the declined label');
    // the new friend counts at once
    await app.driver.waitFor(`document.querySelector('[data-testid=friends-count]')?.textContent === '(13)'`, 10_000, 'the new count');
    const token = await service.tokenOf('demo');
    expect((await service.api('GET', 'users/friends/status/aoi', undefined, token)).body).toBe('friend');
    expect((await service.api('GET', 'users/friends/status/haru', undefined, token)).body).toBe('none');

    await typeInto(app, '[data-testid=user-search-input]', 'a');
    await typeInto(app, '[data-testid=user-search-input]', '');
    await app.driver.waitFor(`!!document.querySelector('${inRequests('aoi', 'request-outcome')}')`, 10_000, 'the requests again');
    expect(await app.text(inRequests('aoi', 'request-outcome'))).toBe('Заявка принята');
    expect(await app.exists(inRequests('aoi', 'accept-request'))).toBe(false);
    expect(await app.text(inRequests('yuki', 'accept-request'))).toBe('Принять');
  });

  it('adds a friend from a found profile and removes one from theirs', async () => {
    app = await App.launch({ service: service.origin, profile });
    await openFriends();
    await typeInto(app, '[data-testid=user-search-input]', 'nobo');
    await app.driver.waitFor(`!!document.querySelector('${row('nobody', '[data-testid=user-search-results]')}')`, 10_000, 'the found user');
    await app.click(row('nobody'));
    await app.driver.waitFor(onPage('profile'));
    const button = '[data-testid=friend-status]';
    await app.driver.waitFor(`document.querySelector('${button}')?.textContent === 'Добавить в друзья'`, 10_000, 'the add button');
    await app.click(button);
    await app.driver.waitFor(`document.querySelector('${button}')?.textContent === 'Отменить заявку'`, 10_000, 'the withdraw label');
    const token = await service.tokenOf('demo');
    expect((await service.api('GET', 'users/friends/status/nobody', undefined, token)).body).toBe('sended');
    await app.click(button);
    await app.driver.waitFor(`document.querySelector('${button}')?.textContent === 'Добавить в друзья'`, 10_000, 'the add button after withdrawing');
    expect((await service.api('GET', 'users/friends/status/nobody', undefined, token)).body).toBe('none');

    await openFriends();
    await app.driver.waitFor(`!!document.querySelector('${row('friend1')}')`, 10_000, 'friend1');
    await app.click(row('friend1'));
    await app.driver.waitFor(onPage('profile'));
    await app.driver.waitFor(`document.querySelector('${button}')?.textContent === 'Удалить из друзей'`, 10_000, 'the remove button');
    await app.driver.waitFor('!!document.querySelector("[data-testid=profile-activity]")?.textContent.startsWith("смотрит ")', 10_000, 'the activity line');
    // removal asks; "Отмена" keeps the friend
    await app.click(button);
    await app.driver.waitFor('!!document.querySelector("[data-testid=remove-friend-dialog]")', 10_000, 'the question');
    expect(await app.text('[data-testid=remove-friend-dialog-text]')).toBe('Удалить friend1 из друзей?');
    await app.click('[data-testid=remove-friend-cancel]');
    expect(await app.exists('[data-testid=remove-friend-dialog]')).toBe(false);
    expect(await app.text(button)).toBe('Удалить из друзей');
    expect((await service.api('GET', 'users/friends/status/friend1', undefined, token)).body).toBe('friend');
    await app.click(button);
    await app.driver.waitFor('!!document.querySelector("[data-testid=remove-friend-accept]")', 10_000, 'the question again');
    expect(await app.text('[data-testid=remove-friend-accept]')).toBe('Удалить');
    await app.click('[data-testid=remove-friend-accept]');
    await app.driver.waitFor(`document.querySelector('${button}')?.textContent === 'Добавить в друзья'`, 10_000, 'the add button again');
    expect((await service.api('GET', 'users/friends/status/friend1', undefined, token)).body).toBe('none');
  });

  it('uploads a 1000 × 500 JPEG avatar as a 250 × 250 PNG and shows it at once; two banners in a row show the second; a failed upload says so', async () => {
    app = await App.launch({ service: service.origin, profile });
    await app.driver.waitFor('!!document.querySelector("[data-testid=user-block]")');
    await app.click('[data-testid=user-block]');
    await app.driver.waitFor('!!document.querySelector("[data-testid=avatar-input]")', 10_000, 'the own profile');
    expect(await app.text('[data-testid=profile-hint]')).toContain('это ваше имя пользователя');
    const choose = `
      const done = arguments[arguments.length - 1];
      const canvas = document.createElement('canvas');
      canvas.width = 1000; canvas.height = 500;
      const g = canvas.getContext('2d');
      g.fillStyle = '#3a7bd5'; g.fillRect(0, 0, 1000, 500);
      g.fillStyle = '#f5c542'; g.fillRect(0, 0, 500, 500);
      canvas.toBlob((blob) => {
        const input = document.querySelector('[data-testid=avatar-input]');
        const transfer = new DataTransfer();
        transfer.items.add(new File([blob], 'wide.jpg', { type: 'image/jpeg' }));
        input.files = transfer.files;
        input.dispatchEvent(new Event('change', { bubbles: true }));
        done(blob.type + ' ' + blob.size);
      }, 'image/jpeg', 0.9);`;
    expect(await app.driver.executeAsync<string>(choose)).toMatch(/^image\/jpeg \d+$/);
    // the navigation bar and the profile load the picture again under a fresh query
    const fresh = (selector: string) => `(() => { const img = document.querySelector(${JSON.stringify(selector)});
      return !!img && /[?&]v=/.test(img.src) && img.complete && img.naturalWidth === 250; })()`;
    await app.driver.waitFor(`${fresh('.user-avatar')} && ${fresh('[data-testid=profile-avatar] img')}`, 15_000, 'the new avatar');
    const served = Buffer.from(await (await fetch(`${service.origin}/media/user/demo/60`)).arrayBuffer());
    expect(pngSize(served)).toEqual({ width: 250, height: 250 });
    expect(await app.exists('[data-testid=upload-error]')).toBe(false);

    // two banners chosen one right after the other: the second is kept and shown
    const banners = `
      const done = arguments[arguments.length - 1];
      const picture = (width) => new Promise((resolve) => {
        const canvas = document.createElement('canvas');
        canvas.width = width; canvas.height = width / 4;
        canvas.getContext('2d').fillRect(0, 0, width, width / 4);
        canvas.toBlob((blob) => resolve(new File([blob], 'banner.png', { type: 'image/png' })), 'image/png');
      });
      Promise.all([picture(400), picture(800)]).then((files) => {
        const input = document.querySelector('[data-testid=banner-input]');
        for (const file of files) {
          const transfer = new DataTransfer();
          transfer.items.add(file);
          input.files = transfer.files;
          input.dispatchEvent(new Event('change', { bubbles: true }));
        }
        done(files.map((f) => f.size).join(' '));
      });`;
    expect(await app.driver.executeAsync<string>(banners)).toMatch(/^\d+ \d+$/);
    await app.driver.waitFor(`(() => { const img = document.querySelector(".profile-banner img");
      return /[?&]v=/.test(img.src) && img.complete && img.naturalWidth === 800; })()`, 15_000, 'the second banner');
    const banner = Buffer.from(await (await fetch(`${service.origin}/media/userbanner/demo`)).arrayBuffer());
    expect(pngSize(banner)).toEqual({ width: 800, height: 200 });

    await service.control('fail', { endpoint: 'media/a/upload', status: 500 });
    await app.driver.executeAsync(choose);
    await app.driver.waitFor('document.querySelector("[data-testid=upload-error]")?.textContent === "Не удалось загрузить аватар"',
      10_000, 'the failure line');
  });

  it('a 30000 × 30000 PNG avatar is refused before it is decoded; the app keeps running', async () => {
    const png = hugePng(30000, 30000);
    expect(pngSize(png)).toEqual({ width: 30000, height: 30000 });
    app = await App.launch({ service: service.origin });
    await signInWithPassword(app);
    await app.driver.waitFor('!!document.querySelector("[data-testid=user-block]")');
    await app.click('[data-testid=user-block]');
    await app.driver.waitFor('!!document.querySelector("[data-testid=avatar-input]")', 10_000, 'the own profile');
    await service.control('requests', { clear: true });
    await app.driver.execute(`
      const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
      const input = document.querySelector('[data-testid=avatar-input]');
      const transfer = new DataTransfer();
      transfer.items.add(new File([bytes], 'huge.png', { type: 'image/png' }));
      input.files = transfer.files;
      input.dispatchEvent(new Event('change', { bubbles: true }));`, png.toString('base64'));
    await app.driver.waitFor('document.querySelector("[data-testid=upload-error]")?.textContent === "Файл слишком большой"',
      10_000, 'the line');
    // Still running and answering: the page, its host bridge, and nothing was sent.
    expect(await app.driver.executeAsync<string>(
      'window.velmoraHost.invoke("app_version").then(arguments[0], (e) => arguments[0]("error " + e.message));')).toBe('0.5.8');
    expect(await app.exists('[data-testid=profile]')).toBe(true);
    const seen = (await service.control('requests')) as { path: string }[];
    expect(seen.some((r) => r.path.includes('media/a/upload'))).toBe(false);
  });
});
