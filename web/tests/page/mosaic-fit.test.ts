// The mosaic as drawn with the fake bridge, in the compare view and in the inspector: the largest
// box of the layout's shape inside the room its pane gives, whether the layout answers at once or
// late, at two window sizes and after the window is resized.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { useBuiltPage } from './harness';

const openPage = useBuiltPage();

// Two 16:9 videos side by side. With window.__holdLayout the layouts asked so far answer only when
// the test calls window.__answerLayout(); the stream never comes, so the layout stays drawn.
const kHandlers = `() => {
  const file = (path) => ({ path, size: 1000, mtime: 1, phash: null, resolution: '1920x1080', duration: 10,
    codec: 'h264', sharpness: 0, fps: 25, last_scan: 0, similarity: 0.97 });
  const layout = (paths) => ({
    layout: { rows: 1, cols: paths.length, cell_w: 640, cell_h: 360 },
    content_w: 640 * paths.length + 8 * (paths.length - 1), content_h: 360,
    cells: paths.map((path, i) => ({ path, row: 0, col: i, x: 648 * i, y: 0, w: 640, h: 360 })),
  });
  return {
    canonical_paths: ({ paths }) => paths,
    start_scan: () => [
      { id: 4, files: [file('/v/a.mp4'), file('/v/b.mp4')] },
      { id: 5, files: [file('/w/a.mp4'), file('/w/b.mp4'), file('/w/c.jpg')] },
    ],
    get_video_poster: () => Promise.reject('no poster'),
    composite_layout: ({ paths }) => {
      if (!window.__holdLayout) return layout(paths);
      return new Promise((resolve) => {
        const earlier = window.__answerLayout ?? (() => {});
        window.__answerLayout = () => { earlier(); resolve(layout(paths)); };
      });
    },
    start_composite_stream: () => new Promise(() => {}),
    stop_composite_stream: () => null,
  };
}`;

interface Fit {
  area: { w: number; h: number };
  box: { w: number; h: number };
  // The room the view gives the mosaic.
  room: { w: number; h: number };
}

async function measure(page: Page, scope: string): Promise<Fit> {
  return page.evaluate((where) => {
    const root = document.querySelector(where)!;
    const area = root.querySelector('.composite-area') as HTMLElement;
    const box = root.querySelector('.composite-box')!.getBoundingClientRect();
    const room = (root.querySelector('.compare-mosaic-media, .preview-mosaic') as HTMLElement).getBoundingClientRect();
    return {
      area: { w: area.clientWidth, h: area.clientHeight },
      box: { w: box.width, h: box.height },
      room: { w: room.width, h: room.height },
    };
  }, scope);
}

const kContentW = 640 * 2 + 8;
const kContentH = 360;

// The largest box of the content's shape inside the area, and an area that fills the room.
function fits({ area, box, room }: Fit): boolean {
  const scale = Math.min(area.w / kContentW, area.h / kContentH);
  return (
    Math.abs(box.w - Math.round(kContentW * scale)) <= 1 &&
    Math.abs(box.h - Math.round(kContentH * scale)) <= 1 &&
    Math.abs(area.w - room.w) <= 1 &&
    Math.abs(area.h - room.h) <= 1
  );
}

async function expectFilled(page: Page, scope: string, minRoomHeight: number) {
  await expect.poll(async () => fits(await measure(page, scope)), { timeout: 30_000 }).toBe(true);
  const fit = await measure(page, scope);
  expect(fit.room.h).toBeGreaterThanOrEqual(minRoomHeight);
  // The box touches the area on one side at least.
  expect(Math.min(fit.area.w - fit.box.w, fit.area.h - fit.box.h)).toBeLessThanOrEqual(1);
}

describe.each([
  ['at once', false],
  ['late', true],
])('a mosaic whose layout answers %s', (_, hold) => {
  async function open(): Promise<{ page: Page; close: () => Promise<void> }> {
    const { page, context } = await openPage({ handlers: kHandlers });
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.evaluate((value) => Object.assign(window, { __holdLayout: value }), hold);
    await page.locator('#folder-a').fill('/v');
    await page.locator('.btn-start').click();
    await page.waitForSelector('.group-row');
    return { page, close: () => context.close() };
  }

  async function answerLayout(page: Page, scope: string) {
    if (hold) {
      // Drawn before the answer: posters and "Loading…", in the room's full size already.
      await page.waitForFunction(() => typeof (window as { __answerLayout?: unknown }).__answerLayout === 'function');
      await page.waitForSelector(`${scope} .composite-posters`);
      await page.evaluate(() => (window as unknown as { __answerLayout: () => void }).__answerLayout());
    }
    await page.waitForSelector(`${scope} .composite-box[data-state="layout"]`);
  }

  it('fills the compare view and follows the window', async () => {
    const { page, close } = await open();
    await page.locator('.group-row[data-group-id="4"]').click();
    await page.locator('.btn-compare').click();
    await answerLayout(page, '.compare-modal');
    await expectFilled(page, '.compare-modal', 400);
    await page.setViewportSize({ width: 1600, height: 1000 });
    await expectFilled(page, '.compare-modal', 600);
    const wide = await measure(page, '.compare-modal');
    await page.setViewportSize({ width: 1200, height: 800 });
    await expectFilled(page, '.compare-modal', 400);
    expect((await measure(page, '.compare-modal')).box.w).toBeLessThan(wide.box.w);
    await close();
  });

  it('fills the inspector and follows the window', async () => {
    const { page, close } = await open();
    // The group row selects both videos: the multi preview is their mosaic.
    await page.locator('.group-row[data-group-id="4"]').click();
    await answerLayout(page, '.inspector-pane');
    await expectFilled(page, '.inspector-pane', 400);
    const pane = await page.locator('.inspector-pane').evaluate((element) => element.clientWidth - 24);
    expect((await measure(page, '.inspector-pane')).area.w).toBeGreaterThanOrEqual(pane - 1);
    await page.setViewportSize({ width: 1600, height: 1000 });
    await expectFilled(page, '.inspector-pane', 600);
    await close();
  });

  it('fills the inspector above the shelf of the other files', async () => {
    const { page, close } = await open();
    await page.locator('.group-row[data-group-id="5"]').click();
    await page.waitForSelector('.inspector-pane .preview-shelf .preview-cell');
    await answerLayout(page, '.inspector-pane');
    await expectFilled(page, '.inspector-pane', 300);
    await close();
  });
});
