// The compare view's order with the fake bridge: the proposed keeper on the first page, no file
// alone on a page, and the group number the table shows.
import { describe, expect, it } from 'vitest';
import { useBuiltPage } from './harness';

const openPage = useBuiltPage();

const kHandlers = `() => {
  const file = (path, size, resolution) => ({ path, size, mtime: 1, phash: null, resolution, duration: 0,
    codec: 'x', sharpness: 0, fps: 0, last_scan: 0, similarity: 0.97 });
  return {
    canonical_paths: ({ paths }) => paths,
    start_scan: () => [
      { id: 11, files: [file('/lib/x/1.jpg', 1000, '100x100'), file('/lib/x/2.jpg', 1000, '100x100')] },
      { id: 12, files: [file('/lib/y/1.png', 1000, '100x100'), file('/lib/y/2.png', 1000, '100x100')] },
      // The largest copy, the one kept, comes last.
      { id: 23, files: [file('/lib/a/1.jpg', 1000, '100x100'), file('/lib/a/2.jpg', 2000, '200x200'),
        file('/lib/a/3.jpg', 9000, '800x800')] },
    ],
  };
}`;

describe('the compare view order', () => {
  it('puts the keeper of three files on the first page and beside the third, titled as the table', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await page.locator('#folder-a').fill('/lib');
    await page.locator('.btn-start').click();
    await page.waitForSelector('.group-row');
    // The filter hides the second group: the third is the table's "Group #2".
    await page.locator('.search-input').fill('jpg');
    const row = page.locator('.group-row[data-group-id="23"]');
    expect(await row.textContent()).toContain('Group #2 (3 copies)');
    expect(await page.locator('.file-row.keep-best[data-path^="/lib/a/"]').getAttribute('data-path')).toBe(
      '/lib/a/3.jpg',
    );
    await row.click();
    await page.locator('.btn-compare').click();
    await page.waitForSelector('.compare-modal');
    expect(await page.locator('.compare-title').textContent()).toBe('Compare Duplicates #2 · 3 copies · 0 to delete');
    const shown = () =>
      page.locator('.compare-card').evaluateAll((cards) => cards.map((card) => card.getAttribute('data-path')));
    expect(await page.locator('.compare-page-label').textContent()).toBe('1 / 2');
    expect(await shown()).toEqual(['/lib/a/3.jpg', '/lib/a/1.jpg']);
    expect(await page.locator('.compare-card.keep-best').getAttribute('data-path')).toBe('/lib/a/3.jpg');
    await page.keyboard.press('ArrowRight');
    expect(await page.locator('.compare-page-label').textContent()).toBe('2 / 2');
    expect(await shown()).toEqual(['/lib/a/3.jpg', '/lib/a/2.jpg']);
    await context.close();
  });
});
