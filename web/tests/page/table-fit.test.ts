// The results table at the window's default size, in every language: every column and every badge
// drawn inside the table's visible box and not cut; only the names give way.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { useBuiltPage } from './harness';

const openPage = useBuiltPage();

const kLong = 'a very long name of a holiday photo taken on the beach at sunset 2023-07-14 12.34.56';

// A two-folder scan: the kept copy in the reference folder, two copies of the same name in the
// inbox, and a video with a duration.
const kHandlers = `() => {
  const file = (path, size, resolution, duration, similarity) => ({ path, size, mtime: 1, phash: null,
    resolution, duration, codec: 'h264', sharpness: 0, fps: 0, last_scan: 0, similarity });
  return {
    canonical_paths: ({ paths }) => paths,
    start_scan: () => [
      { id: 7, files: [
        file('/ref/2023/${kLong}.jpg', 987654321, '7680x4320', 0, 1),
        file('/inbox/phone/${kLong}.jpg', 123456789, '7680x4320', 0, 0.991),
        file('/inbox/backup/${kLong}.jpg', 1023 * 1024 * 1024, '3840x2160', 0, 0.87),
      ] },
      { id: 3, files: [
        file('/ref/clips/${kLong}.webm', 3456789012, '1920x1080', 5999, 1),
        file('/inbox/clips/${kLong}.webm', 3456789, '1920x1080', 5999, 0.95),
      ] },
    ],
  };
}`;

interface Cut {
  what: string;
  text: string;
}

// Elements drawn outside the table's visible box, or whose own content is cut.
async function cutElements(page: Page): Promise<Cut[]> {
  return page.evaluate(() => {
    const scroller = document.querySelector('[data-testid="results-table"]') as HTMLElement;
    const box = scroller.getBoundingClientRect();
    const visible = {
      left: box.left + scroller.clientLeft,
      top: box.top + scroller.clientTop,
      right: box.left + scroller.clientLeft + scroller.clientWidth,
      bottom: box.top + scroller.clientTop + scroller.clientHeight,
    };
    const cut: { what: string; text: string }[] = [];
    const inside = (rect: DOMRect) =>
      rect.left >= visible.left - 0.5 &&
      rect.right <= visible.right + 0.5 &&
      rect.top >= visible.top - 0.5 &&
      rect.bottom <= visible.bottom + 0.5;
    const check = (element: Element, what: string, bounds?: DOMRect) => {
      const rect = element.getBoundingClientRect();
      const html = element as HTMLElement;
      const clipped = html.scrollWidth > html.clientWidth + 0.5;
      const outOfCell = bounds !== undefined && (rect.left < bounds.left - 0.5 || rect.right > bounds.right + 0.5);
      if (!inside(rect) || clipped || outOfCell) cut.push({ what, text: element.textContent ?? '' });
    };
    if (scroller.scrollWidth > scroller.clientWidth) cut.push({ what: 'table scrolls sideways', text: '' });
    const rows = [...document.querySelectorAll('.results-table tbody tr:not(.spacer-row)')].filter(
      (row) => row.getBoundingClientRect().bottom <= visible.bottom,
    );
    for (const header of document.querySelectorAll('.results-table thead th')) check(header, 'header');
    for (const row of rows) {
      for (const cell of row.querySelectorAll('td')) {
        if (cell.classList.contains('col-name')) {
          const rect = cell.getBoundingClientRect();
          if (!inside(rect)) cut.push({ what: 'name cell', text: cell.textContent ?? '' });
          for (const badge of cell.querySelectorAll('.badge')) check(badge, 'badge', rect);
          for (const control of cell.querySelectorAll('input, button')) check(control, 'control', rect);
        } else {
          check(cell, 'figure');
        }
      }
    }
    const count = document.querySelector('[data-testid="group-count"]') as HTMLElement;
    const countRect = count.getBoundingClientRect();
    if (countRect.right > window.innerWidth || count.scrollWidth > count.clientWidth)
      cut.push({ what: 'group count', text: count.textContent ?? '' });
    // The table makes room by taking it from the inspector, never by pushing the page wider.
    const pane = document.querySelector('.inspector-pane') as HTMLElement;
    if (pane.getBoundingClientRect().right > window.innerWidth + 0.5 || pane.clientWidth < 250)
      cut.push({ what: 'inspector', text: String(pane.clientWidth) });
    if (document.documentElement.scrollWidth > window.innerWidth) cut.push({ what: 'page scrolls sideways', text: '' });
    return cut;
  });
}

describe('the results table at 1200×800', () => {
  it.each(['EN', 'RU', 'ES', 'DE', 'FR', 'PT', 'ZH', 'JA', 'KO'])(
    'in %s shows every column, figure and badge uncut',
    async (lang) => {
      const { page, context } = await openPage({ handlers: kHandlers, storage: { nx_lang_pref: lang } });
      await page.setViewportSize({ width: 1200, height: 800 });
      await page.locator('.btn-mode').nth(1).click();
      await page.locator('#folder-a').fill('/ref');
      await page.locator('#folder-b').fill('/inbox');
      await page.locator('.btn-start').click();
      await page.waitForSelector('.group-row');
      // Marks on the inbox copies: every row has its folder badge, and KEEP or DEL.
      for (const path of [`/inbox/phone/${kLong}.jpg`, `/inbox/clips/${kLong}.webm`])
        await page.locator(`.file-row[data-path="${path}"]`).dblclick();
      await page.locator('.results-table th.col-size').click();
      expect(await page.locator('.file-row .badge-del').count()).toBe(2);
      expect(await page.locator('.file-row .badge-keep').count()).toBe(2);
      expect(await page.locator('.file-row .badge-folder').count()).toBe(5);
      expect(await cutElements(page)).toEqual([]);
      // The long names are what gives way.
      const names = await page
        .locator('.file-row .file-name')
        .evaluateAll((spans) => spans.map((span) => span.scrollWidth > span.clientWidth));
      expect(names).toContain(true);
      await context.close();
    },
  );

  it('below the default size keeps the inspector in the window and scrolls the table in its box', async () => {
    const { page, context } = await openPage({ handlers: kHandlers, storage: { nx_lang_pref: 'DE' } });
    await page.setViewportSize({ width: 900, height: 700 });
    await page.locator('#folder-a').fill('/ref');
    await page.locator('.btn-start').click();
    await page.waitForSelector('.group-row');
    const layout = await page.evaluate(() => {
      const pane = document.querySelector('.inspector-pane')!.getBoundingClientRect();
      const scroller = document.querySelector('[data-testid="results-table"]') as HTMLElement;
      return {
        paneInside: pane.right <= window.innerWidth + 0.5,
        pageScrolls: document.documentElement.scrollWidth > window.innerWidth,
        tableScrolls: scroller.scrollWidth > scroller.clientWidth,
      };
    });
    expect(layout).toEqual({ paneInside: true, pageScrolls: false, tableScrolls: true });
    await context.close();
  });

  it('tells same-named copies apart by the folder in the inspector caption', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await page.setViewportSize({ width: 1200, height: 800 });
    await page.locator('#folder-a').fill('/ref');
    await page.locator('.btn-start').click();
    await page.waitForSelector('.group-row');
    const caption = page.locator('.inspector-pane .viewer-folder');
    for (const folder of ['/inbox/phone', '/inbox/backup']) {
      const row = page.locator(`.file-row[data-path="${folder}/${kLong}.jpg"]`);
      await row.click();
      expect(await row.locator('.file-name').getAttribute('title')).toBe(`${folder}/${kLong}.jpg`);
      expect(await caption.textContent()).toBe(folder);
      expect(await caption.isVisible()).toBe(true);
    }
    await context.close();
  });
});
