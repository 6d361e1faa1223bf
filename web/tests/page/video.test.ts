// The video player and the mosaic player with the fake bridge and small real videos: the mode a
// file starts in and its fall-backs, the transcode retries, the transport's double-click guard,
// and the mosaic's own events and its fall-back grid.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { callsOf, emit, holdClock, useBuiltPage } from './harness';
import { useMedia } from './media';

const media = useMedia();
const openPage = useBuiltPage(media.route);

// The library is window.__plan (groups of paths; each test's group opens with a large photo, the
// file a scan focuses, so that no player starts before the test picks a video). window.__native is the answer of
// is_video_native ('held': none), window.__hls the plan of start_hls_stream ('ok', or 'busy': eight
// busy answers and then none), window.__composite that of start_composite_stream ('held', or
// 'missing': a playlist the server does not have).
const kHandlers = `() => {
  const file = (path) => ({ path, size: path.endsWith('.jpg') ? 99999 : 1000, mtime: 1, phash: null,
    resolution: path.endsWith('.jpg') ? '4000x3000' : '160x120', duration: 4, codec: 'h264', sharpness: 0,
    fps: 25, last_scan: 0, similarity: 0.97 });
  const never = () => new Promise(() => {});
  const busy = {};
  return {
    canonical_paths: ({ paths }) => paths,
    start_scan: () => window.__plan.map((paths, id) => ({ id, files: paths.map(file) })),
    get_hls_base_url: () => location.origin + '/tok',
    ensure_playable_mp4: ({ path }) => (path.endsWith('.avi') ? '/cache/vp9.webm' : null),
    get_video_poster: () => Promise.reject('no poster'),
    get_video_duration: () => 4,
    is_video_native: () => (window.__native === 'held' ? never() : (window.__native ?? true)),
    start_hls_stream: ({ path, width }) => {
      if (window.__hls === 'busy') {
        busy[path] = (busy[path] ?? 0) + 1;
        return busy[path] <= 8 ? Promise.reject('HLS busy: все слоты транскодов заняты (повторите попытку)') : never();
      }
      return { url: location.origin + '/tok/hls/index.m3u8', duration: 4, width };
    },
    stop_hls_stream: () => null,
    get_video_slideshow: () => ({ duration: 4, resolution: '160x120', frames: ['/f/1.jpg', '/f/2.jpg'], audio_path: null }),
    composite_layout: ({ paths }) => ({
      layout: { rows: 1, cols: paths.length, cell_w: 120, cell_h: 120 },
      content_w: 160 * paths.length, content_h: 120,
      cells: paths.map((path, i) => ({ path, row: 0, col: i, x: 160 * i, y: 0, w: 160, h: 120 })),
    }),
    start_composite_stream: ({ paths, startAt }) => {
      if (window.__composite === 'held') return never();
      return { url: location.origin + '/tok/hls/missing.m3u8', duration: 4, start_at: startAt ?? 0,
        content_w: 160 * paths.length, content_h: 120, broken: [],
        cells: paths.map((path, i) => ({ path, row: 0, col: i, x: 160 * i, y: 0, w: 160, h: 120 })) };
    },
    stop_composite_stream: () => null,
  };
}`;

async function open(plan: string[][], settings: Record<string, unknown> = {}) {
  const opened = await openPage({ handlers: kHandlers });
  await opened.page.evaluate(
    ([groups, values]) => {
      Object.assign(window, { __plan: groups }, values);
      // As in the Linux webview: no HLS of its own, so hls.js plays the playlists.
      const canPlayType = HTMLMediaElement.prototype.canPlayType;
      HTMLMediaElement.prototype.canPlayType = function (type: string) {
        return /mpegurl/i.test(type) ? '' : canPlayType.call(this, type);
      };
    },
    [plan.map((paths) => ['/v/cover.jpg', ...paths]), settings] as const,
  );
  await opened.page.locator('#folder-a').fill('/v');
  await opened.page.locator('.btn-start').click();
  await opened.page.waitForSelector('.group-row');
  await opened.page.waitForSelector('.file-row.selected-file-row[data-path="/v/cover.jpg"]');
  return opened;
}

const player = (page: Page) => page.locator('.inspector-pane .video-player');
const modeOf = (page: Page) => player(page).getAttribute('data-mode');

// Plays the inspector's video until it passed 1 s; gives its source.
async function playedSource(page: Page): Promise<string> {
  await page.locator('.player-toggle').click();
  await page.waitForFunction(
    () => ((document.querySelector('.inspector-pane video') as HTMLVideoElement | null)?.currentTime ?? 0) > 1,
  );
  return page.locator('.inspector-pane video').evaluate((element: HTMLVideoElement) => element.src);
}

async function logLines(page: Page): Promise<string[]> {
  await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
  return (await callsOf(page, 'frontend_log')).flatMap((args) => String(args.message).split('\n'));
}

describe('the video player', () => {
  it('starts an MKV in HLS without trying the file, plays it through hls.js and stops it on leaving', async () => {
    const { page, context } = await open([['/v/film.mkv', '/v/h264.mp4']]);
    await page.locator('.file-row[data-path="/v/film.mkv"]').click();
    await page.waitForSelector('.inspector-pane .video-player[data-mode="hls"]');
    expect(await playedSource(page)).toMatch(/^blob:/);
    expect(await callsOf(page, 'start_hls_stream')).toEqual([{ path: '/v/film.mkv', width: 0 }]);
    expect(media.requests.filter((path) => path.includes('/vfile/'))).toEqual([]);

    await page.locator('.file-row[data-path="/v/h264.mp4"]').click();
    await page.waitForSelector('.inspector-pane .video-player[data-mode="native"]');
    expect(await callsOf(page, 'stop_hls_stream')).toEqual([{ path: '/v/film.mkv' }]);
    const lines = await logLines(page);
    expect(lines.some((line) => /^\[HLS-START\] v2 url=http:\/\/127\.0\.0\.1:\d+\/\*\*\*\/hls\/index/.test(line))).toBe(
      true,
    );
    expect(lines.join('\n')).not.toContain('/tok/');
    await context.close();
  });

  it('plays an MP4 natively from the media server', async () => {
    const { page, context } = await open([['/v/h264.mp4', '/v/film.mkv']]);
    await page.locator('.file-row[data-path="/v/h264.mp4"]').click();
    await page.waitForSelector('.inspector-pane .video-player[data-mode="native"]');
    expect(await playedSource(page)).toMatch(/\/tok\/vfile\/%2Fv%2Fh264\.mp4$/);
    expect(await modeOf(page)).toBe('native');
    expect(await callsOf(page, 'start_hls_stream')).toEqual([]);
    await context.close();
  });

  it('plays the playable copy of a file natively without asking whether the file itself plays', async () => {
    const { page, context } = await open([['/v/old.avi', '/v/film.mkv']]);
    await page.locator('.file-row[data-path="/v/old.avi"]').click();
    await page.waitForSelector('.inspector-pane .video-player[data-mode="native"]');
    expect(await playedSource(page)).toMatch(/\/tok\/vfile\/%2Fcache%2Fvp9\.webm$/);
    expect(await callsOf(page, 'is_video_native')).toEqual([]);
    await context.close();
  });

  it('remembers a file that failed natively, so that its next player starts in HLS', async () => {
    const { page, context } = await open([['/v/missing.mp4', '/v/film.mkv']]);
    await page.locator('.file-row[data-path="/v/missing.mp4"]').click();
    await page.waitForSelector('.inspector-pane .video-player[data-mode="hls"]');
    expect(await page.evaluate(() => sessionStorage.getItem('nx_non_native'))).toBe('["/v/missing.mp4"]');
    expect((await logLines(page)).some((line) => line.startsWith('[VIDEO onError] mode=native /v/missing.mp4'))).toBe(
      true,
    );
    await page.locator('.file-row[data-path="/v/film.mkv"]').click();
    await page.waitForSelector('.inspector-pane .video-player[data-path="/v/film.mkv"]');
    const asked = media.requests.length;
    await page.locator('.file-row[data-path="/v/missing.mp4"]').click();
    await page.waitForSelector('.inspector-pane .video-player[data-path="/v/missing.mp4"][data-mode="hls"]');
    expect(media.requests.slice(asked).filter((path) => path.includes('missing.mp4'))).toEqual([]);
    await context.close();
  });

  it('switches an MP4 the webview cannot decode to HLS once is_video_native answers false', async () => {
    const { page, context } = await open([['/v/h264.mp4', '/v/film.mkv']], { __native: false });
    await page.locator('.file-row[data-path="/v/h264.mp4"]').click();
    await page.waitForSelector('.inspector-pane .video-player[data-mode="hls"]');
    expect(await callsOf(page, 'start_hls_stream')).toEqual([{ path: '/v/h264.mp4', width: 0 }]);
    expect(await logLines(page)).toContain('[NATIVE-CHECK] /v/h264.mp4');
    await context.close();
  });

  it('switches to HLS after 6 s when the file gives no metadata and the codec check does not answer', async () => {
    const { page, context } = await open([['/v/held.mp4', '/v/film.mkv']], { __native: 'held' });
    await holdClock(page);
    await page.locator('.file-row[data-path="/v/held.mp4"]').click();
    await page.waitForSelector('.inspector-pane .video-player[data-mode="native"] video');
    await page.clock.runFor(5900);
    expect(await modeOf(page)).toBe('native');
    await page.clock.runFor(200);
    await page.waitForSelector('.inspector-pane .video-player[data-mode="hls"]');
    expect(await logLines(page)).toContain('[META-TIMEOUT] 0 /v/held.mp4');
    await context.close();
  });

  it('retries a busy transcode 8 times 3 s apart and shows the slideshow when the 20 s watchdog fires', async () => {
    const { page, context } = await open([['/v/film.mkv', '/v/b.mkv']], { __hls: 'busy' });
    await holdClock(page);
    await page.locator('.file-row[data-path="/v/film.mkv"]').click();
    await page.waitForSelector('.inspector-pane .video-player[data-mode="hls"]');
    for (let i = 0; i < 8; i += 1) await page.clock.runFor(3000);
    const calls = await page.evaluate(() =>
      window.__PAIRWICK_FAKE__!.calls!.filter((call) => call.name === 'start_hls_stream').map((call) => call.at),
    );
    expect(calls.map((at) => at - calls[0])).toEqual([0, 3000, 6000, 9000, 12000, 15000, 18000, 21000, 24000]);
    await page.clock.runFor(19_900);
    expect(await modeOf(page)).toBe('hls');
    await page.clock.runFor(200);
    await page.waitForSelector('.inspector-pane .video-player[data-mode="slideshow"]');
    expect(await callsOf(page, 'get_video_slideshow')).toEqual([{ path: '/v/film.mkv' }]);
    const lines = await logLines(page);
    expect(lines.filter((line) => line === '[HLS-BUSY] /v/film.mkv')).toHaveLength(8);
    expect(lines).toContain('[HLS-TIMEOUT] /v/film.mkv');
    await context.close();
  });

  it('toggles once on a double-click of the play button within 300 ms', async () => {
    const { page, context } = await open([['/v/film.mkv', '/v/b.mkv']]);
    await holdClock(page);
    await page.locator('.file-row[data-path="/v/film.mkv"]').click();
    const toggle = page.locator('.player-toggle');
    await toggle.dblclick();
    expect(await toggle.getAttribute('title')).toBe('Pause');
    await page.clock.runFor(300);
    await toggle.click();
    expect(await toggle.getAttribute('title')).toBe('Play');
    await context.close();
  });
});

describe('the mosaic player', () => {
  const group = ['/v/a.mp4', '/v/b.mkv', '/v/c.mp4'];
  const stream = (muted: boolean[], cells: string[], broken: string[] = []) => ({
    key: 'k',
    url: 'http://127.0.0.1:1/tok/comp/k/index.m3u8',
    duration: 4,
    start_at: 0,
    content_w: 160 * cells.length,
    content_h: 120,
    layout: { rows: 1, cols: cells.length, cell_w: 120, cell_h: 120 },
    cells: cells.map((path, i) => ({ path, row: 0, col: i, x: 160 * i, y: 0, w: 160, h: 120 })),
    broken,
    paths: group,
    audio: false,
    muted,
  });

  it('takes only the "composite_ready" of its own mask, counted over the readable cells', async () => {
    const { page, context } = await open([group], { __composite: 'held' });
    await page.locator('.group-row').first().click();
    await page.waitForSelector('.composite-player');
    await page.waitForFunction(() => window.__PAIRWICK_FAKE__!.listenerCount!('composite_ready') === 1);
    expect((await callsOf(page, 'start_composite_stream'))[0]).toMatchObject({
      paths: group,
      audio: false,
      muted: [false, false, false],
      startAt: 0,
    });
    await emit(page, 'composite_ready', stream([true, false, false], group));
    await emit(page, 'composite_ready', { ...stream([false, false, false], group), start_at: 2 });
    await emit(page, 'composite_ready', { ...stream([false, false, false], group), audio: true });
    await page.waitForTimeout(300);
    expect(await page.locator('.composite-player').getAttribute('data-state')).toBe('waiting');
    // The second file cannot be read: the native side lists the flags of the two readable cells.
    await emit(page, 'composite_ready', stream([false, false], ['/v/a.mp4', '/v/c.mp4'], ['/v/b.mkv']));
    await page.waitForSelector('.composite-player[data-state="starting"]');
    expect(
      await page.locator('.composite-cell').evaluateAll((cells) => cells.map((cell) => cell.dataset.path)),
    ).toEqual(['/v/a.mp4', '/v/c.mp4']);
    expect(await page.locator('.broken-cell').allTextContents()).toEqual([
      'Loading…Preview is not available for this format',
    ]);
    await context.close();
  });

  it('falls back to a grid of players at the third error of the stream element', async () => {
    const { page, context } = await open([group]);
    await page.locator('.group-row').first().click();
    await page.waitForSelector('.composite-player[data-state="failed"]', { timeout: 30_000 });
    expect(await page.locator('.composite-grid .video-player').count()).toBe(3);
    const lines = await logLines(page);
    expect(lines.filter((line) => line.startsWith('[CMP-VIDEO-ERROR] url=http://127.0.0.1:'))).toHaveLength(3);
    expect(lines.join('\n')).not.toContain('/tok/');

    // Leaving the mosaic stops its encode with the keys it was started with.
    await page.locator('.file-row[data-path="/v/a.mp4"]').click();
    await page.waitForSelector('.inspector-pane .video-player:not(.composite-grid *)');
    expect(await callsOf(page, 'stop_composite_stream')).toEqual([
      expect.objectContaining({ paths: group, startAt: 0, muted: [false, false, false] }),
    ]);
    await context.close();
  });
});
