// The icons as drawn in Chromium with the fake bridge: every icon name draws a shape of its own,
// and the main views show icons and no emoji (a desktop without an emoji font draws those as
// empty boxes).
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { kIconPaths } from '../../src/icons/glyphs';
import { useBuiltPage } from './harness';

const openPage = useBuiltPage();

const kNames = [
  'folder',
  'trash',
  'photo',
  'video',
  'doc',
  'audio',
  'others',
  'muted',
  'volume',
  'flame',
  'globe',
  'palette',
  'gear',
  'chart',
  'play',
  'pause',
  'prev',
  'next',
  'file',
  'database',
  'alert-triangle',
  'close',
  'check',
  'chevron-right',
  'pin',
  'pin-solid',
  'sun',
  'moon',
  'monitor',
  'heart',
  'edit',
  'copy',
  'save',
  'maximize',
  'type',
  'bell',
];

const kHandlers = `() => {
  const file = (path, resolution = '1920x1080', duration = 0) => ({ path, size: 1000, mtime: 1, phash: null,
    resolution, duration, codec: 'h264', sharpness: 0, fps: 25, last_scan: 0, similarity: 0.97 });
  const never = () => new Promise(() => {});
  return {
    canonical_paths: ({ paths }) => paths,
    start_scan: () => [
      { id: 0, files: [file('/m/a.mp4', '1920x1080', 10), file('/m/b.mp4', '1920x1080', 10)] },
      { id: 1, files: [file('/m/s.mp3', '', 30), file('/m/t.mp3', '', 30)] },
      { id: 2, files: [file('/m/x.pdf', '595x842'), file('/m/y.pdf', '595x842'), file('/m/z.bin', ''),
        file('/m/w.gif', '100x100')] },
      { id: 3, files: [file('/m/g1.gif', '100x100'), file('/m/g2.gif', '100x100')] },
      { id: 4, files: [file('/m/n.txt', ''), file('/m/o.txt', '')] },
    ],
    get_video_poster: () => Promise.reject('no poster'),
    composite_layout: () => never(),
    start_composite_stream: () => never(),
    stop_composite_stream: () => null,
    get_discrete_metadata: () => never(),
    get_discrete_frame: () => never(),
    is_video_native: () => never(),
    clear_cache: () => null,
    read_text_file_preview: () => Promise.reject('gone'),
  };
}`;

interface Drawn {
  emoji: string[];
  // Icons on screen whose picture is missing or empty.
  empty: string[];
  names: string[];
}

// Emoji in the page's text, and the icons drawn on screen.
async function drawn(page: Page): Promise<Drawn> {
  return page.evaluate(() => {
    const emoji = /\p{Extended_Pictographic}|[\u{1F000}-\u{1FAFF}]/u;
    const texts: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
      const text = node.textContent ?? '';
      if (emoji.test(text)) texts.push(text.trim());
    }
    const empty: string[] = [];
    const names: string[] = [];
    for (const icon of document.querySelectorAll('.icon')) {
      const name = [...icon.classList].find((entry) => entry.startsWith('icon--')) ?? '(no name)';
      const box = icon.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue;
      names.push(name);
      const svg = icon.querySelector('svg');
      const shape = svg?.getBBox();
      const rect = svg?.getBoundingClientRect();
      if (!svg || !shape || shape.width <= 0 || shape.height <= 0 || !rect || rect.width <= 0 || rect.height <= 0)
        empty.push(name);
    }
    return { emoji: texts, empty, names };
  });
}

async function expectClean(page: Page, names: string[]) {
  const shown = await drawn(page);
  expect(shown.emoji).toEqual([]);
  expect(shown.empty).toEqual([]);
  for (const name of names) expect(shown.names).toContain(`icon--${name}`);
}

describe('the icons', () => {
  it('draw a shape for every icon name of the page', async () => {
    expect(Object.keys(kIconPaths).sort()).toEqual([...kNames].sort());
    const { page, context } = await openPage();
    // Each name's picture under the page's own style sheet.
    const sizes = await page.evaluate(
      (paths) => {
        const holder = document.createElement('div');
        document.body.appendChild(holder);
        return Object.entries(paths).map(([name, ds]) => {
          const icon = document.createElement('span');
          icon.className = `icon icon--${name}`;
          const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
          svg.setAttribute('viewBox', '0 0 24 24');
          for (const d of ds) {
            const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
            path.setAttribute('d', d);
            svg.appendChild(path);
          }
          icon.appendChild(svg);
          holder.appendChild(icon);
          const shape = svg.getBBox();
          const box = icon.getBoundingClientRect();
          return [name, Math.min(shape.width, shape.height) > 4 && box.width >= 10 && box.height >= 10];
        });
      },
      kIconPaths as unknown as Record<string, string[]>,
    );
    expect(sizes.filter(([, ok]) => !ok)).toEqual([]);
    await context.close();
  });

  it('stand where the views draw icons, and no view shows an emoji', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await page.setViewportSize({ width: 1200, height: 800 });
    await expectClean(page, ['folder', 'photo', 'video', 'audio', 'doc', 'others', 'database', 'globe', 'palette']);
    // A toast carries its kind's icon.
    await page.locator('.btn-clear').click();
    await page.getByRole('alertdialog').getByRole('button', { name: 'Confirm' }).click();
    await page.waitForSelector('.toast.success .icon--check svg');
    await expectClean(page, ['check']);
    await page.locator('#folder-a').fill('/m');
    await page.locator('.btn-start').click();
    await page.waitForSelector('.group-row');
    await expectClean(page, ['chevron-right', 'pin']);

    // One audio file: its card with play and mute.
    await page.locator('.file-row[data-path="/m/s.mp3"]').click();
    await page.waitForSelector('.inspector-pane .audio-card');
    await expectClean(page, ['audio', 'play', 'volume']);
    await page.locator('.inspector-pane .audio-mute').click();
    await expectClean(page, ['muted']);

    // Beside an animation, documents show their first pages, here still waiting; a file of no kind.
    await page.locator('.group-row[data-group-id="2"]').click();
    await page.waitForSelector('.inspector-pane .doc-thumb-placeholder');
    await expectClean(page, ['doc']);
    await page.locator('.file-row[data-path="/m/z.bin"]').click();
    await page.waitForSelector('.inspector-pane .file-sign');
    await expectClean(page, ['file']);

    // A text that cannot be read: the alert sign.
    await page.locator('.file-row[data-path="/m/n.txt"]').click();
    await page.waitForSelector('.inspector-pane .viewer-alert');
    await expectClean(page, ['alert-triangle']);

    // A GIF with its own controls.
    await page.locator('.file-row[data-path="/m/g1.gif"]').click();
    await page.waitForSelector('.inspector-pane .gif-controls');
    await expectClean(page, ['prev', 'next', 'play']);

    // Two videos compared: the mute buttons of each and of the mosaic, play, close.
    await page.locator('.group-row[data-group-id="0"]').click();
    await page.locator('.btn-compare').click();
    await page.waitForSelector('.compare-modal');
    await expectClean(page, ['volume', 'play', 'close']);
    await page.locator('.compare-modal .compare-transport .btn').first().click();
    await expectClean(page, ['pause']);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.compare-modal', { state: 'detached' });

    // The appearance dialog without saved styles names "Save" by its icon.
    await page.getByTestId('theme-button').click();
    await page.locator('[data-theme-tab="custom"]').click();
    await page.waitForSelector('.theme-hint .icon--save');
    await expectClean(page, [
      'sun',
      'moon',
      'monitor',
      'edit',
      'palette',
      'heart',
      'save',
      'maximize',
      'type',
      'close',
    ]);
    expect(await page.locator('.theme-hint .icon--save svg').count()).toBe(1);
    await page.keyboard.press('Escape');

    await page.getByTestId('help-button').click();
    await expectClean(page, ['close']);
    await context.close();
  });
});
