// The results table with the fake bridge: a generated library of 10,000 groups of three files, its
// virtual rows, selection, search, marks, deletion and moving, and the key handler's order.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { callsOf, toasts, useBuiltPage } from './harness';

const openPage = useBuiltPage();

// Groups of three photos each: /lib/gN/aN.jpg (the largest, kept), bN.jpg and cN.jpg. A plan set by
// the test replaces the library with listed paths; file operations answer every path processed
// unless the test holds them.
const kHandlers = `() => {
  const file = (path, size) => ({ path, size, mtime: 1, phash: null, resolution: '100x100', duration: 0,
    codec: 'jpeg', sharpness: 0, fps: 0, last_scan: 0, similarity: 0.97 });
  const library = (count) => {
    const groups = [];
    for (let i = 1; i <= count; i += 1)
      groups.push({ id: i - 1, files: [file('/lib/g' + i + '/a' + i + '.jpg', 3000),
        file('/lib/g' + i + '/b' + i + '.jpg', 2000), file('/lib/g' + i + '/c' + i + '.jpg', 1000)] });
    return groups;
  };
  const answer = (files) => ({ processed: files, failed: [] });
  const held = (files) => window.__hold
    ? new Promise((resolve) => { window.__release = () => resolve(answer(files)); })
    : answer(files);
  return {
    canonical_paths: ({ paths }) => paths,
    start_scan: () => window.__plan
      ? window.__plan.map((paths, index) => ({ id: index, files: paths.map(([path, size]) => file(path, size)) }))
      : library(window.__groupCount ?? 10000),
    select_folder: () => '/dest',
    show_in_folder: ({ path }) => Promise.reject('OUT_OF_SCOPE:' + path),
    move_files: ({ files }) => held(files),
    delete_files: ({ files }) => held(files),
    delete_files_permanent: ({ files }) => held(files),
  };
}`;

async function scanLibrary(page: Page, plan?: [string, number][][]) {
  if (plan) await page.evaluate((value) => ((window as unknown as { __plan: unknown }).__plan = value), plan);
  await page.locator('#folder-a').fill('/lib');
  await page.locator('.btn-start').click();
  await page.waitForSelector('.group-row');
}

const selectedPaths = (page: Page) =>
  page.locator('.file-row.selected-file-row').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-path')));

const fileRow = (page: Page, path: string) => page.locator(`.file-row[data-path="${path}"]`);

describe('the results table', () => {
  it('keeps few rows in the document and reaches the last group by scrolling', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await scanLibrary(page);
    expect(await page.getByTestId('group-count').textContent()).toBe('10000 / 10000 groups');
    const rows = () => page.locator('.results-table tbody tr').count();
    expect(await rows()).toBeLessThanOrEqual(70);
    // Every group expanded: a group row and its three files.
    expect(await page.locator('.results-table tbody tr:not(.spacer-row)').first().textContent()).toContain(
      'Group #1 (3 copies)',
    );
    await page.getByTestId('results-table').evaluate((element) => element.scrollTo(0, element.scrollHeight));
    await page.waitForSelector('.file-row[data-path="/lib/g10000/c10000.jpg"]');
    expect(await rows()).toBeLessThanOrEqual(70);
    expect(await page.locator('.group-row').last().textContent()).toContain('Group #10000 (3 copies)');
    await context.close();
  });

  it('Shift+Down three times from a clicked file selects four files in the visible order', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await scanLibrary(page);
    await fileRow(page, '/lib/g1/b1.jpg').click();
    for (let i = 0; i < 3; i += 1) await page.keyboard.press('Shift+ArrowDown');
    expect(await selectedPaths(page)).toEqual(['/lib/g1/b1.jpg', '/lib/g1/c1.jpg', '/lib/g2/a2.jpg', '/lib/g2/b2.jpg']);
    // Space marks the selected rows, and unmarks them when all are marked.
    const marked = () =>
      page.locator('.marked-delete').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-path')));
    await page.keyboard.press('Space');
    expect(await marked()).toEqual(['/lib/g1/b1.jpg', '/lib/g1/c1.jpg', '/lib/g2/a2.jpg', '/lib/g2/b2.jpg']);
    await page.keyboard.press('Space');
    expect(await marked()).toEqual([]);
    // Without Shift the new file alone is selected.
    await page.keyboard.press('ArrowUp');
    expect(await selectedPaths(page)).toEqual(['/lib/g2/a2.jpg']);
    await context.close();
  });

  it('a press-drag selects the range it crosses and its closing click changes nothing', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await page.evaluate(() => ((window as unknown as { __groupCount: number }).__groupCount = 3));
    await scanLibrary(page);
    const from = (await fileRow(page, '/lib/g1/c1.jpg').boundingBox())!;
    const to = (await fileRow(page, '/lib/g2/b2.jpg').boundingBox())!;
    await page.mouse.move(from.x + 200, from.y + from.height / 2);
    await page.mouse.down();
    await page.mouse.move(to.x + 200, to.y + to.height / 2, { steps: 5 });
    await page.mouse.up();
    expect(await selectedPaths(page)).toEqual(['/lib/g1/c1.jpg', '/lib/g2/a2.jpg', '/lib/g2/b2.jpg']);
    // Ctrl-click takes one file out of the selection (and focuses it): Space marks the rest.
    await fileRow(page, '/lib/g2/a2.jpg').click({ modifiers: ['Control'] });
    await page.keyboard.press('Space');
    expect(
      await page.locator('.marked-delete').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-path'))),
    ).toEqual(['/lib/g1/c1.jpg', '/lib/g2/b2.jpg']);
    // A group row selects all of its files.
    await page.locator('.group-row').nth(2).click();
    expect(await selectedPaths(page)).toEqual(['/lib/g3/a3.jpg', '/lib/g3/b3.jpg', '/lib/g3/c3.jpg']);
    await context.close();
  });

  it('a search that hits one file shows its whole group; Space in the box types a blank', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await scanLibrary(page);
    await fileRow(page, '/lib/g1/a1.jpg').click();
    const search = page.getByTestId('search');
    await search.click();
    await search.pressSequentially('B4567.');
    expect(await page.getByTestId('group-count').textContent()).toBe('1 / 10000 groups');
    const shown = await page
      .locator('.file-row')
      .evaluateAll((rows) => rows.map((row) => row.getAttribute('data-path')));
    expect(shown).toEqual(['/lib/g4567/a4567.jpg', '/lib/g4567/b4567.jpg', '/lib/g4567/c4567.jpg']);
    await search.press('Space');
    expect(await search.inputValue()).toBe('B4567. ');
    expect(await page.locator('.marked-delete').count()).toBe(0);
    await search.fill('nothing-like-this');
    expect(await page.getByTestId('empty-state').textContent()).toContain(
      'No group matches the filter “nothing-like-this”.',
    );
    await page.locator('.btn-reset-filters').click();
    expect(await page.getByTestId('group-count').textContent()).toBe('10000 / 10000 groups');
    await context.close();
  });

  it('filters and counts documents apart from other files', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    const pair = (a: string, b: string): [string, number][] => [
      [a, 2000],
      [b, 1000],
    ];
    await scanLibrary(page, [
      pair('/lib/a.pdf', '/lib/b.pdf'),
      pair('/lib/c.pdf', '/lib/d.pdf'),
      pair('/lib/x.zip', '/lib/y.zip'),
      pair('/lib/n.txt', '/lib/m.txt'),
      pair('/lib/p.bin', '/lib/q.bin'),
    ]);
    await page.keyboard.press('Control+Shift+a');
    await expect.poll(() => page.locator('.marked-delete').count()).toBe(5);
    expect(await page.locator('.kind-shares li').allTextContents()).toEqual([
      'Photos: 0',
      'Videos: 0',
      'Audio: 0',
      'Documents: 2',
      'Others: 3',
    ]);
    const shownFiles = () =>
      page.locator('.file-row').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-path')));
    await page.getByTestId('type-filter').selectOption({ label: 'Documents' });
    expect(await shownFiles()).toEqual(['/lib/a.pdf', '/lib/b.pdf', '/lib/c.pdf', '/lib/d.pdf']);
    await page.getByTestId('type-filter').selectOption({ label: 'Others' });
    expect(await page.getByTestId('group-count').textContent()).toBe('3 / 5 groups');
    await context.close();
  });

  it('refuses to delete a group with every file marked and opens no dialog', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await scanLibrary(page);
    for (const name of ['a1', 'b1', 'c1']) await fileRow(page, `/lib/g1/${name}.jpg`).locator('.mark-box').check();
    await fileRow(page, '/lib/g2/b2.jpg').dblclick();
    expect(await page.locator('.marked-delete').count()).toBe(4);
    await page.keyboard.press('Delete');
    expect(await toasts(page)).toEqual([
      'Cannot delete: every file is marked in 1 group(s). Keep at least one file in each group.',
    ]);
    expect(await page.locator('.confirm-dialog').count()).toBe(0);
    expect(await callsOf(page, 'delete_files')).toEqual([]);
    await context.close();
  });

  it('moves a whole group away with Ctrl+O, one action at a time, and the group disappears', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await page.evaluate(() => ((window as unknown as { __groupCount: number }).__groupCount = 3));
    await scanLibrary(page);
    await page.evaluate(() => ((window as unknown as { __hold: boolean }).__hold = true));
    for (const name of ['a1', 'b1', 'c1']) await fileRow(page, `/lib/g1/${name}.jpg`).locator('.mark-box').check();
    await page.keyboard.press('Control+o');
    await page.waitForFunction(() => (window as unknown as { __release?: unknown }).__release !== undefined);
    // While the move runs, no second action starts.
    await page.keyboard.press('Control+o');
    await page.keyboard.press('Delete');
    expect(await page.locator('.confirm-dialog').count()).toBe(0);
    expect(await callsOf(page, 'select_folder')).toHaveLength(1);
    await page.evaluate(() => (window as unknown as { __release: () => void }).__release());
    await page.waitForFunction(() => document.querySelectorAll('.group-row').length === 2);
    expect(await callsOf(page, 'move_files')).toEqual([
      { files: ['/lib/g1/a1.jpg', '/lib/g1/b1.jpg', '/lib/g1/c1.jpg'], destDir: '/dest' },
    ]);
    expect(await page.getByTestId('group-count').textContent()).toBe('2 / 2 groups');
    expect(await page.locator('.marked-delete').count()).toBe(0);
    // The first remaining group is current, its keep-best file focused.
    expect(await selectedPaths(page)).toEqual(['/lib/g2/a2.jpg']);
    await context.close();
  });

  it('deleting the last duplicates to the Trash shows the success and "No duplicates left"', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await page.evaluate(() => ((window as unknown as { __groupCount: number }).__groupCount = 2));
    await scanLibrary(page);
    await page.locator('.btn-auto-select').click();
    expect(await page.getByTestId('to-delete').textContent()).toBe('5.9 KB');
    await page.keyboard.press('Delete');
    // Four of six files is big: "Permanently" waits for the typed count, "To Trash" does not.
    // The sentence, the names and the size are drawn as blocks one under the other.
    const lines = page.locator('.confirm-message .confirm-line');
    expect(await lines.allTextContents()).toEqual([
      'Delete 4 files — 67% of the scanned library? Double-check the selection before confirming.',
      'b1.jpg, c1.jpg, b2.jpg … +1',
      '5.9 KB',
    ]);
    const boxes = await lines.evaluateAll((all) => all.map((line) => line.getBoundingClientRect().toJSON()));
    for (let i = 1; i < boxes.length; i += 1) {
      expect(boxes[i].top).toBeGreaterThanOrEqual(boxes[i - 1].bottom);
      expect(boxes[i].left).toBe(boxes[0].left);
    }
    expect(await page.getByRole('button', { name: 'Permanently' }).isDisabled()).toBe(true);
    await page.getByRole('button', { name: 'To Trash' }).click();
    await page.getByTestId('empty-state').waitFor();
    expect(await page.locator('.empty-title').textContent()).toBe('No duplicates left');
    expect(await callsOf(page, 'delete_files')).toEqual([
      { files: ['/lib/g1/b1.jpg', '/lib/g1/c1.jpg', '/lib/g2/b2.jpg', '/lib/g2/c2.jpg'] },
    ]);
    expect(await toasts(page)).toEqual(['Selected files moved to Trash successfully (4 files, 5.9 KB)']);
    await context.close();
  });

  it('leaves marks on reference files set in single mode out of a two-folder deletion', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    // The inbox copy is the larger one, so single mode keeps it and marks the reference copy.
    await scanLibrary(page, [
      [
        ['/lib/x.jpg', 1000],
        ['/in/x.jpg', 3000],
        ['/in/x2.jpg', 2000],
      ],
    ]);
    await page.locator('.btn-auto-select').click();
    expect(
      await page.locator('.marked-delete').evaluateAll((rows) => rows.map((row) => row.getAttribute('data-path'))),
    ).toEqual(['/lib/x.jpg', '/in/x2.jpg']);
    await page.locator('[data-tab="scan"]').click();
    await page.locator('.btn-mode').nth(1).click();
    // Editing folder A after the scan does not change what the scan's reference side protects.
    await page.locator('#folder-a').fill('/elsewhere');
    await page.locator('.file-row').first().click();
    await page.keyboard.press('Delete');
    expect(await page.locator('.confirm-message').textContent()).toContain('Delete 1 file — 33%');
    await page.getByRole('button', { name: 'To Trash' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.group-row').length === 1);
    expect(await callsOf(page, 'delete_files')).toEqual([{ files: ['/in/x2.jpg'] }]);
    expect(await fileRow(page, '/lib/x.jpg').locator('.mark-box').isDisabled()).toBe(true);
    expect(await fileRow(page, '/lib/x.jpg').locator('.badge-folder').textContent()).toBe('REF');
    await context.close();
  });

  it('Escape closes the help, then the appearance dialog, then the selection', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await page.evaluate(() => ((window as unknown as { __groupCount: number }).__groupCount = 3));
    await scanLibrary(page);
    await fileRow(page, '/lib/g1/b1.jpg').click();
    await page.getByTestId('theme-button').click();
    await page.keyboard.press('F1');
    const open = async () => [
      await page.getByTestId('help-overlay').count(),
      await page.locator('.theme-modal').count(),
      (await selectedPaths(page)).length,
    ];
    expect(await open()).toEqual([1, 1, 1]);
    await page.keyboard.press('Escape');
    expect(await open()).toEqual([0, 1, 1]);
    await page.keyboard.press('Escape');
    expect(await open()).toEqual([0, 0, 1]);
    await page.keyboard.press('Escape');
    expect(await open()).toEqual([0, 0, 0]);
    await context.close();
  });

  it('keeps the context menu inside the window and marks from it', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await page.evaluate(() => ((window as unknown as { __groupCount: number }).__groupCount = 3));
    await scanLibrary(page);
    const size = page.viewportSize()!;
    // Opened at the window's bottom right corner.
    await page.evaluate(
      ([x, y]) => {
        const row = document.querySelector('.file-row[data-path="/lib/g1/c1.jpg"]')!;
        row.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, button: 2, clientX: x, clientY: y }));
      },
      [size.width - 1, size.height - 1],
    );
    await page.getByTestId('context-menu').waitFor();
    const menu = (await page.getByTestId('context-menu').boundingBox())!;
    expect(menu.x).toBeGreaterThanOrEqual(10);
    expect(menu.y).toBeGreaterThanOrEqual(10);
    expect(menu.x + menu.width).toBeLessThanOrEqual(size.width);
    expect(menu.y + menu.height).toBeLessThanOrEqual(size.height);
    await page.getByRole('menuitem', { name: 'Mark for deletion' }).click();
    // "Show in folder" refused by the scope guard: the native side's text as it came.
    await fileRow(page, '/lib/g1/c1.jpg').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Show in folder' }).click();
    await page.waitForFunction(() => document.querySelector('.toast.error') !== null);
    expect(await toasts(page)).toEqual(['Could not reveal the file: OUT_OF_SCOPE:/lib/g1/c1.jpg']);
    expect(await page.getByTestId('context-menu').count()).toBe(0);
    expect(
      await page.locator('.marked-delete').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-path'))),
    ).toEqual(['/lib/g1/c1.jpg']);
    await context.close();
  });
  it('sorts by a header click and keeps the sort and the collapsed sidebar across a reload', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await page.evaluate(() => ((window as unknown as { __groupCount: number }).__groupCount = 2));
    await scanLibrary(page);
    const firstGroup = () =>
      page.locator('.file-row').evaluateAll((rows) => rows.slice(0, 3).map((row) => row.getAttribute('data-path')));
    const nameHeader = page.locator('th.col-name');
    await nameHeader.click();
    expect(await nameHeader.textContent()).toBe('File / Group Name ▼');
    expect(await firstGroup()).toEqual(['/lib/g1/c1.jpg', '/lib/g1/b1.jpg', '/lib/g1/a1.jpg']);
    await nameHeader.press('Enter');
    expect(await nameHeader.textContent()).toBe('File / Group Name ▲');
    expect(await firstGroup()).toEqual(['/lib/g1/a1.jpg', '/lib/g1/b1.jpg', '/lib/g1/c1.jpg']);
    await page.locator('th.col-size').click();
    expect(await firstGroup()).toEqual(['/lib/g1/a1.jpg', '/lib/g1/b1.jpg', '/lib/g1/c1.jpg']);
    expect(await page.evaluate(() => localStorage.getItem('nx_sort'))).toBe('{"key":"size","dir":"desc"}');

    await page.locator('body').click({ position: { x: 5, y: 300 } });
    await page.keyboard.press('Control+b');
    expect(await page.locator('.sidebar').count()).toBe(0);
    expect(await page.locator('.btn-sidebar-toggle').getAttribute('title')).toBe('Show sidebar (Ctrl+B)');
    await page.reload();
    await page.waitForSelector('.app-header');
    expect(await page.locator('.sidebar').count()).toBe(0);
    expect(await page.locator('.btn-open-sidebar').textContent()).toBe('Open sidebar (Ctrl+B)');
    await page.locator('.btn-open-sidebar').click();
    expect(await page.locator('.sidebar').count()).toBe(1);
    expect(await page.evaluate(() => localStorage.getItem('nx_sidebar_collapsed'))).toBe('0');
    await page.getByTestId('help-button').click();
    expect(await page.getByTestId('help-overlay').textContent()).toContain('Pairwick 2.1.23');
    await page.locator('.help-backdrop').click({ position: { x: 3, y: 3 } });
    expect(await page.getByTestId('help-overlay').count()).toBe(0);
    await context.close();
  });
});

describe('the probe scan', () => {
  it('scans the folders the native side names at start, logs the groups and regroups fifteen times in turn', async () => {
    const handlers = `() => {
      const file = (path) => ({ path, size: 10, mtime: 1, phash: null, resolution: '10x10', duration: 0,
        codec: 'jpeg', sharpness: 5, fps: 0, last_scan: 0, similarity: 1 });
      const groups = [{ id: 0, files: [file('/a/x.jpg'), file('/c/x.jpg')] }];
      window.__busy = 0;
      window.__overlap = false;
      return {
        probe_scan_dir: () => '/a:/c',
        probe_scan_pct: () => 90,
        start_scan: () => groups,
        recluster: () => {
          if (window.__busy > 0) window.__overlap = true;
          window.__busy += 1;
          return new Promise((done) => setTimeout(() => { window.__busy -= 1; done(groups); }, 5));
        },
      };
    }`;
    const { page, context } = await openPage({ handlers });
    await page.waitForFunction(
      () => (window.__PAIRWICK_FAKE__?.calls ?? []).filter((c) => c.name === 'recluster').length === 15,
    );
    await page.waitForFunction(() =>
      (window.__PAIRWICK_FAKE__?.calls ?? []).some(
        (c) => c.name === 'frontend_log' && String(c.args.message).includes('порог 99%'),
      ),
    );
    const scans = await callsOf(page, 'start_scan');
    expect(scans).toHaveLength(1);
    expect([scans[0].pathA, scans[0].pathB, scans[0].extraPaths, scans[0].threshold]).toEqual([
      '/a',
      null,
      ['/c'],
      0.9,
    ]);
    expect((await callsOf(page, 'recluster')).map((args) => args.threshold)).toEqual(
      [30, 40, 50, 60, 65, 70, 75, 78, 79, 80, 82, 85, 90, 95, 99].map((pct) => pct / 100),
    );
    expect(await page.evaluate(() => (window as unknown as { __overlap: boolean }).__overlap)).toBe(false);
    const log = (await callsOf(page, 'frontend_log')).map((args) => String(args.message)).join('\n');
    expect(log).toContain('[AUTO-SCAN] start dir=/a:/c threshold=90%');
    expect(log).toContain('[AUTO-SCAN] порог 30% → 1 кластеров, 2 файлов');
    // Nothing of it reaches the screen.
    expect(await page.locator('.group-row').count()).toBe(0);
    await context.close();
  });
});
