// The inspector pane, the viewers and the compare view with the fake bridge. Page images and GIF
// frames are small JPEGs made with ImageMagick before the tests, each of its own colour.
import { execFileSync } from 'node:child_process';
import type { Page } from 'playwright-core';
import { beforeAll, describe, expect, it } from 'vitest';
import { callsOf, holdClock, useBuiltPage } from './harness';

const openPage = useBuiltPage();

// One JPEG per index, told apart by colour.
const frames: string[] = [];
beforeAll(() => {
  for (let i = 0; i < 9; i += 1)
    frames.push(
      execFileSync('convert', ['-size', '21x30', `xc:rgb(${i * 25},${255 - i * 25},90)`, 'jpg:-']).toString('base64'),
    );
});

interface Library {
  groups: { path: string; resolution?: string; duration?: number; size?: number }[][];
  // Page counts by path; a path missing fails its first count request.
  counts?: Record<string, number>;
  failFirstCount?: string[];
  // Paths whose page count never comes.
  hang?: string[];
  // Paths whose page count fails with the given error text.
  countErrors?: Record<string, string>;
}

function handlers(library: Library): string {
  return `() => {
    const library = ${JSON.stringify(library)};
    const frames = ${JSON.stringify(frames)};
    const file = (entry) => ({ path: entry.path, size: entry.size ?? 1000, mtime: 1, phash: null,
      resolution: entry.resolution ?? '100x100', duration: entry.duration ?? 0, codec: 'x', sharpness: 0, fps: 0,
      last_scan: 0, similarity: 0.97 });
    const failed = new Set();
    return {
      canonical_paths: ({ paths }) => paths,
      start_scan: () => library.groups.map((files, id) => ({ id, files: files.map(file) })),
      get_discrete_metadata: ({ path }) => {
        if ((library.hang ?? []).includes(path)) return new Promise(() => {});
        if (library.countErrors?.[path]) return Promise.reject(library.countErrors[path]);
        if ((library.failFirstCount ?? []).includes(path) && !failed.has(path)) {
          failed.add(path);
          return Promise.reject('PDF open failed: ' + path);
        }
        return library.counts?.[path] ?? 1;
      },
      get_discrete_frame: ({ index }) => frames[index % frames.length],
      read_text_file_preview: ({ path }) => 'first line of ' + path + '\\nsecond line',
      delete_files: ({ files }) => ({ processed: files, failed: [] }),
      delete_files_permanent: ({ files }) => ({ processed: files, failed: [] }),
    };
  }`;
}

async function scan(library: Library): Promise<Page> {
  const { page } = await openPage({ handlers: handlers(library) });
  await page.locator('#folder-a').fill('/lib');
  await page.locator('.btn-start').click();
  await page.waitForSelector('.group-row');
  return page;
}

const frameUrl = (index: number) => `data:image/jpeg;base64,${frames[index]}`;

describe('the inspector', () => {
  it('shows 16 of 20 selected files and says how many more there are', async () => {
    const files = Array.from({ length: 20 }, (_, i) => ({ path: `/lib/p${String(i).padStart(2, '0')}.jpg` }));
    const page = await scan({ groups: [files] });
    await page.locator('.group-row').first().click();
    await expect.poll(() => page.locator('.inspector-pane .preview-cell').count()).toBe(16);
    expect(await page.locator('.preview-more').textContent()).toBe('+4 more files (preview limited)');
    // A click on a cell ends the multi preview with that file alone.
    await page.locator('.preview-cell[data-path="/lib/p03.jpg"]').click();
    await page.waitForSelector('.single-viewer[data-path="/lib/p03.jpg"]');
    expect(await page.locator('.viewer-summary').textContent()).toBe('p03.jpg (JPG · 100x100 · 1000 B)');
  });

  it('shows the middle pages of three A4 documents at 50 %', async () => {
    const a4 = '210x297';
    const page = await scan({
      groups: [
        [
          { path: '/lib/a.pdf', resolution: a4 },
          { path: '/lib/b.pdf', resolution: a4 },
          { path: '/lib/c.pdf', resolution: a4 },
        ],
      ],
      counts: { '/lib/a.pdf': 3, '/lib/b.pdf': 5, '/lib/c.pdf': 8 },
    });
    await page.locator('.group-row').first().click();
    await page.waitForSelector('.doc-mosaic');
    expect(await page.locator('.doc-mosaic .preview-cell').count()).toBe(3);
    await page.locator('.preview-doc-seek').fill('50');
    expect(await page.locator('.preview-doc-value').textContent()).toBe('50%');
    const pages = () =>
      page.locator('.doc-mosaic .doc-page').evaluateAll((cells) => cells.map((cell) => cell.getAttribute('data-page')));
    await expect.poll(pages).toEqual(['1', '2', '4']);
    await expect
      .poll(() =>
        page.locator('.doc-mosaic img').evaluateAll((images) => images.map((image) => image.getAttribute('alt'))),
      )
      .toEqual(['Page 2', 'Page 3', 'Page 5']);
  });

  it('starts a GIF of 9 frames at frame 3 and wraps at both ends', async () => {
    const page = await scan({
      groups: [[{ path: '/lib/anim.gif' }, { path: '/lib/anim copy.gif' }]],
      counts: { '/lib/anim.gif': 9, '/lib/anim copy.gif': 9 },
    });
    await page.locator('.file-row[data-path="/lib/anim.gif"]').click();
    const number = page.locator('.gif-frame-number');
    await expect.poll(() => number.textContent()).toBe('3/9');
    await expect.poll(() => page.locator('.gif-image').getAttribute('src')).toBe(frameUrl(2));
    for (let i = 0; i < 3; i += 1) await page.locator('.gif-prev').click();
    expect(await number.textContent()).toBe('9/9');
    await expect.poll(() => page.locator('.gif-image').getAttribute('src')).toBe(frameUrl(8));
    await page.locator('.gif-next').click();
    expect(await number.textContent()).toBe('1/9');
    // Playing shows the file itself.
    await page.locator('.gif-play').click();
    expect(await page.locator('.gif-image').getAttribute('src')).toContain('/fake/asset/');
  });

  it('shows a failed page count and asks again when the document is opened again', async () => {
    const page = await scan({
      groups: [[{ path: '/lib/broken.pdf' }, { path: '/lib/other.txt' }]],
      counts: { '/lib/broken.pdf': 4 },
      failFirstCount: ['/lib/broken.pdf'],
    });
    await page.locator('.file-row[data-path="/lib/broken.pdf"]').click();
    await page.waitForSelector('.doc-reader .viewer-error');
    expect(await page.locator('.doc-reader .viewer-error').textContent()).toContain(
      'Could not display PDF documentPDF open failed: /lib/broken.pdf',
    );
    await page.locator('.file-row[data-path="/lib/other.txt"]').click();
    await page.waitForSelector('pre.text-preview');
    expect(await page.locator('pre.text-preview').textContent()).toBe('first line of /lib/other.txt\nsecond line');
    await page.locator('.file-row[data-path="/lib/broken.pdf"]').click();
    await expect.poll(() => page.locator('.doc-page-number').textContent()).toBe('1 / 4');
    expect(await callsOf(page, 'get_discrete_metadata')).toEqual([
      { path: '/lib/broken.pdf' },
      { path: '/lib/broken.pdf' },
    ]);
    // A trackpad's burst of wheel events turns one page.
    await page.locator('.doc-reader').evaluate((reader) => {
      for (let i = 0; i < 12; i += 1) reader.dispatchEvent(new WheelEvent('wheel', { deltaY: 40, bubbles: true }));
    });
    await expect.poll(() => page.locator('.doc-page-number').textContent()).toBe('2 / 4');
  });
  it('names a document removed behind the program’s back with the native text as it came', async () => {
    const gone = 'get_discrete_metadata failed: No such file or directory (os error 2)';
    const page = await scan({
      groups: [[{ path: '/lib/gone.pdf' }, { path: '/lib/other.txt' }]],
      countErrors: { '/lib/gone.pdf': gone },
    });
    await page.locator('.file-row[data-path="/lib/gone.pdf"]').click();
    await page.waitForSelector('.doc-reader .viewer-error-text');
    expect(await page.locator('.doc-reader .viewer-error-text').textContent()).toBe(gone);
  });
  it('gives up on a page count after 10 s with the time-out text', async () => {
    const page = await scan({
      groups: [[{ path: '/lib/slow.pdf' }, { path: '/lib/slow copy.pdf' }]],
      hang: ['/lib/slow.pdf'],
    });
    await holdClock(page);
    await page.locator('.file-row[data-path="/lib/slow.pdf"]').click();
    await page.waitForSelector('.doc-reader .viewer-loading');
    await page.clock.runFor(9_900);
    expect(await page.locator('.doc-reader .viewer-error').count()).toBe(0);
    await page.clock.runFor(200);
    await expect
      .poll(() => page.locator('.doc-reader .viewer-error-text').textContent())
      .toBe('Page load timed out (10 s)');
  });
});

describe('the compare view', () => {
  const five = ['1', '2', '3', '4', '5'].map((name) => ({ path: `/lib/g/${name}.jpg` }));

  it('lists its keys in the help, which Escape closes before the view beneath', async () => {
    const page = await scan({ groups: [five] });
    await page.locator('.group-row').first().click();
    await page.keyboard.press('Control+p');
    await page.locator('.compare-modal').waitFor();
    await page.keyboard.press('F1');
    const help = page.getByTestId('help-overlay');
    await help.waitFor();
    const keys = await help
      .locator('.help-key')
      .evaluateAll((rows) =>
        rows.map((row) => `${row.querySelector('kbd')?.textContent} ${row.querySelector('dd')?.textContent}`),
      );
    expect(keys).toEqual(
      expect.arrayContaining(['Ctrl + P Compare selected', '← / →, Space, Esc in compare: page, play, close']),
    );
    await page.keyboard.press('Escape');
    await help.waitFor({ state: 'detached' });
    expect(await page.locator('.compare-modal').count()).toBe(1);
    await page.keyboard.press('Escape');
    await page.locator('.compare-modal').waitFor({ state: 'detached' });
  });

  it('shows five files as three pages, or four with one pinned', async () => {
    const page = await scan({ groups: [five] });
    await page.locator('.group-row').first().click();
    await page.locator('.btn-compare').click();
    const label = page.locator('.compare-page-label');
    const shown = () =>
      page.locator('.compare-card').evaluateAll((cards) => cards.map((card) => card.getAttribute('data-path')));
    expect(await label.textContent()).toBe('1 / 3');
    // One folder: no folder badges.
    expect(await page.locator('.compare-modal .badge-folder').count()).toBe(0);
    expect(await page.locator('.compare-title').textContent()).toBe('Compare Duplicates #1 · 5 copies · 0 to delete');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    expect(await label.textContent()).toBe('3 / 3');
    // The last file is not left alone: it is shown beside the proposed keeper.
    expect(await shown()).toEqual(['/lib/g/1.jpg', '/lib/g/5.jpg']);
    expect(await page.locator('.compare-next').isDisabled()).toBe(true);
    await page.locator('.compare-card[data-path="/lib/g/5.jpg"] .compare-pin').click();
    expect(await label.textContent()).toBe('Pinned · 1 / 4');
    expect(await shown()).toEqual(['/lib/g/5.jpg', '/lib/g/1.jpg']);
    await page.locator('.compare-next').click();
    expect(await shown()).toEqual(['/lib/g/5.jpg', '/lib/g/2.jpg']);
    await page.keyboard.press('Escape');
    expect(await page.locator('.compare-modal').count()).toBe(0);
  });

  it('asks for the typed count only when a big deletion is permanent', async () => {
    const page = await scan({ groups: [[{ path: '/lib/a/1.jpg', size: 3000 }, { path: '/lib/a/2.jpg' }]] });
    await page.locator('.group-row').first().click();
    await page.keyboard.press('Control+p');
    await page.waitForSelector('.compare-modal');
    await page.locator('.compare-auto').click();
    // One file of two is half the library: a big deletion.
    await page.locator('.compare-apply').click();
    expect(await page.locator('.confirm-line').first().textContent()).toBe(
      'Delete 1 file — 50% of the scanned library? Double-check the selection before confirming.',
    );
    expect(await page.locator('.confirm-count').count()).toBe(0);
    expect(await page.locator('.confirm-dialog .btn-primary').isDisabled()).toBe(false);
    await page.locator('.confirm-dialog .btn').first().click();
    await page.locator('.compare-mode-choice').nth(1).click();
    await page.locator('.compare-apply').click();
    expect(await page.locator('.confirm-count').getAttribute('placeholder')).toBe('Type 1 to confirm');
    expect(await page.locator('.confirm-dialog .btn-primary').isDisabled()).toBe(true);
  });

  it('applies the deletion of the current group only', async () => {
    const page = await scan({
      groups: [
        [{ path: '/lib/a/1.jpg', size: 3000 }, { path: '/lib/a/2.jpg' }, { path: '/lib/a/3.jpg' }],
        [{ path: '/lib/b/1.jpg', size: 3000 }, { path: '/lib/b/2.jpg' }],
        // More files, so that two are not a big share of the library.
        ...['c', 'd', 'e'].map((name) => [1, 2, 3].map((n) => ({ path: `/lib/${name}/${n}.jpg` }))),
      ],
    });
    await page.locator('.file-row[data-path="/lib/b/2.jpg"]').dblclick();
    await page.locator('.file-row[data-path="/lib/a/1.jpg"]').click();
    await page.keyboard.press('Control+p');
    await page.waitForSelector('.compare-modal');
    await page.locator('.compare-auto').click();
    expect(await page.locator('.compare-apply').textContent()).toBe('Apply (2)');
    expect(await page.locator('.compare-card.keep-best').getAttribute('data-path')).toBe('/lib/a/1.jpg');
    await page.locator('.compare-apply').click();
    expect(await page.locator('.confirm-message').textContent()).toContain('Are you sure you want to delete 2 files?');
    await page.locator('.confirm-dialog .btn-primary').click();
    await page.waitForSelector('.compare-modal', { state: 'detached' });
    expect(await callsOf(page, 'delete_files')).toEqual([{ files: ['/lib/a/2.jpg', '/lib/a/3.jpg'] }]);
    // The other group's marked file stays in its group.
    expect(await page.locator('.file-row[data-path="/lib/b/2.jpg"]').count()).toBe(1);
    expect(await page.locator('.file-row[data-path="/lib/a/1.jpg"]').count()).toBe(0);
  });
});
