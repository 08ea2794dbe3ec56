import { spawnSync } from 'node:child_process';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { App } from './harness/app';
import { onPage, signInWithPassword } from './harness/flows';
import { Service } from './harness/service';

/** The app's streams on the sound server (the harness's own PulseAudio), one line each. */
function soundStreams(): string[] | undefined {
  const r = spawnSync('pactl', ['list', 'short', 'sink-inputs'], { encoding: 'utf8' });
  if (r.status !== 0) return undefined;
  return r.stdout.split('\n').filter((l) => l.trim() !== '');
}

const marks = `return Object.fromEntries(performance.getEntriesByType('mark')
  .filter((m) => m.name.startsWith('velmora:warmup-')).map((m) => [m.name, m.startTime]));`;

describe('the media warm-up at idle', () => {
  let service: Service;
  let app: App;

  beforeAll(async () => {
    service = await Service.start();
    app = await App.launch({ service: service.origin });
  });

  afterAll(async () => {
    await app?.close();
    await service?.stop();
  });

  it('plays its clip unseen after start-up and lets everything go', async () => {
    await app.driver.waitFor(`performance.getEntriesByName('velmora:warmup-released').length > 0`, 30_000, 'the warm-up to end');
    const m = await app.driver.execute<Record<string, number>>(marks);
    console.log(`warm-up: started ${m['velmora:warmup-start']?.toFixed(0)} ms after the page began, played ${(m['velmora:warmup-played'] - m['velmora:warmup-start']).toFixed(0)} ms later, released ${(m['velmora:warmup-released'] - m['velmora:warmup-played']).toFixed(0)} ms after that`);
    // It played (so the pipeline was set up) and was let go after that.
    expect(m['velmora:warmup-played']).toBeGreaterThan(m['velmora:warmup-start']);
    expect(m['velmora:warmup-released']).toBeGreaterThanOrEqual(m['velmora:warmup-played']);
    // Nothing of it is in the page, and nothing of it is left on the sound server.
    expect(await app.driver.execute<number>(`return document.querySelectorAll('video, audio').length;`)).toBe(0);
    const streams = soundStreams();
    if (streams) {
      for (let i = 0; i < 50 && soundStreams()!.length > 0; i++) await new Promise((r) => setTimeout(r, 100));
      expect(soundStreams()).toEqual([]);
    }
  });

  it('leaves the player working: the first episode plays after it', async () => {
    await signInWithPassword(app);
    await app.driver.execute(`localStorage.setItem('translation_1', 'AniDUB');`);
    const done = await app.secondInstance(['velm://anime?id=1']);
    expect(done.code).toBe(0);
    await app.driver.waitFor(onPage('anime'), 10_000, 'the title page');
    await app.click('[data-testid=title-episode]');
    await app.driver.waitFor(onPage('player'), 5000, 'the player');
    await app.driver.waitFor(`(document.querySelector('[data-testid=player-video]')?.currentTime ?? 0) > 1`, 20_000, 'episode 1 to play');
    // One start, one release: the player did not start a second warm-up.
    expect(await app.driver.execute<number>(`return performance.getEntriesByName('velmora:warmup-start').length;`)).toBe(1);
  });
});
