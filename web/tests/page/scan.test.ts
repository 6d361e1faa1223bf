// The scan panel and the scan flow with the fake bridge.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { callsOf, emit, holdClock, toasts, useBuiltPage } from './harness';

const openPage = useBuiltPage();

// Handlers shared by the tests: groups made from paths, a scan that can be held, then released or
// cancelled, and regroups whose answers arrive after a delay chosen per threshold.
const kHandlers = `() => {
  const file = (path) => ({ path, size: 2048, mtime: 0, phash: null, resolution: '10x10', duration: 0,
    codec: 'jpeg', sharpness: 1, fps: 0, last_scan: 0, similarity: 1 });
  const groups = (...lists) => lists.map((paths, index) => ({ id: index + 1, files: paths.map(file) }));
  window.__groups = groups;
  let pending = null;
  return {
    canonical_paths: ({ paths }) => paths,
    start_scan: (args) => {
      const fake = window.__PAIRWICK_FAKE__;
      const plan = window.__scanPlan ?? { groups: [['/p/a.jpg', '/p/b.jpg']] };
      window.__listenersAtStart = fake.listenerCount('scan-progress');
      for (const event of plan.events ?? []) fake.emit('scan-progress', event);
      if (plan.hold)
        return new Promise((resolve, reject) => {
          pending = { resolve, reject };
          window.__releaseScan = () => { pending.resolve(groups(...plan.groups)); pending = null; };
        });
      return new Promise((resolve) => setTimeout(() => resolve(groups(...plan.groups)), plan.delay ?? 0));
    },
    cancel_scan: () => { if (pending) { pending.reject('SCAN_CANCELLED'); pending = null; } return null; },
    recluster: ({ threshold }) => {
      const plan = (window.__reclusterPlan ?? {})[String(threshold)] ?? { delay: 0, groups: [['/p/a.jpg', '/p/b.jpg']] };
      return new Promise((resolve) => setTimeout(() => resolve(groups(...plan.groups)), plan.delay));
    },
  };
}`;

async function typeFolder(page: Page, side: 'a' | 'b', path: string) {
  await page.locator(`#folder-${side}`).fill(path);
}

// Starts a scan and waits until it has ended.
async function scan(page: Page) {
  const before = (await callsOf(page, 'start_scan')).length;
  await page.locator('.btn-start').click();
  await page.waitForFunction(
    (count) =>
      (window.__PAIRWICK_FAKE__?.calls ?? []).filter((call) => call.name === 'start_scan').length > count &&
      document.querySelector('.app')?.getAttribute('data-scanning') === 'false',
    before,
  );
}

async function groupFiles(page: Page): Promise<string[][]> {
  return page.locator('.results-table tbody tr').evaluateAll((rows) => {
    const groups: string[][] = [];
    for (const row of rows) {
      if (row.classList.contains('group-row')) groups.push([]);
      else if (row.classList.contains('file-row'))
        groups[groups.length - 1].push(row.querySelector('.file-name')?.textContent ?? '');
    }
    return groups;
  });
}

describe('scan flow', () => {
  it('refuses to start without folders', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await page.locator('.btn-start').click();
    expect(await toasts(page)).toEqual(['Please specify a directory to scan!']);
    await page.locator('.btn-mode').nth(1).click();
    await typeFolder(page, 'a', '/ref');
    await page.locator('.btn-start').click();
    expect(await toasts(page)).toContain('Please specify the second directory!');
    expect(await callsOf(page, 'start_scan')).toEqual([]);
    await context.close();
  });

  it('listens before it starts, sends the panel’s arguments and shows the groups', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await page.evaluate(() => {
      (window as unknown as { __scanPlan: unknown }).__scanPlan = {
        events: [{ current: 3, total: 10, messageKind: 'processing', path: '/p/x/early.jpg' }],
        groups: [['/p/a.jpg', '/p/b.jpg']],
        hold: true,
      };
    });
    await typeFolder(page, 'a', '/p');
    await page.locator('[data-kind="others"]').check();
    await page.locator('.btn-start').click();
    await page.getByTestId('progress-box').first().waitFor();
    expect(await page.locator('.progress-message').first().textContent()).toBe('Processing: early.jpg');
    expect(await page.locator('.progress-count').first().textContent()).toBe('3 / 10');
    // The scan answers once the progress has been read, however slowly the page draws.
    await page.evaluate(() => (window as unknown as { __releaseScan: () => void }).__releaseScan());
    await page.waitForSelector('.group-row');
    expect(await page.evaluate(() => (window as unknown as { __listenersAtStart: number }).__listenersAtStart)).toBe(1);
    expect(await callsOf(page, 'start_scan')).toEqual([
      {
        pathA: '/p',
        pathB: null,
        extraPaths: [],
        refPaths: null,
        scanPhotos: true,
        scanVideos: true,
        scanAudio: true,
        scanDocs: true,
        scanOthers: true,
        threshold: 0.85,
      },
    ]);
    expect(await groupFiles(page)).toEqual([['a.jpg', 'b.jpg']]);
    expect(await page.locator('[data-tab="analytics"]').getAttribute('aria-selected')).toBe('true');
    expect(await page.evaluate(() => [localStorage.getItem('nx_scan_a'), localStorage.getItem('nx_types')])).toEqual([
      '/p',
      '{"photos":true,"videos":true,"audio":true,"docs":true,"others":true}',
    ]);
    await context.close();
  });

  it('ends a real mixed scan’s events with each stage’s last count painted', async () => {
    const fixture = JSON.parse(
      readFileSync(new URL('./fixtures/mixed-scan-progress.json', import.meta.url), 'utf8'),
    ) as {
      events: { at: number; payload: { current: number; total: number; messageKind: string; path: string | null } }[];
    };
    const { page, context } = await openPage({ handlers: kHandlers });
    await holdClock(page);
    await page.evaluate(() => {
      (window as unknown as { __scanPlan: unknown }).__scanPlan = { hold: true, groups: [] };
    });
    await typeFolder(page, 'a', '/lib');
    await page.locator('.btn-start').click();
    await page.waitForFunction(() => window.__PAIRWICK_FAKE__?.listenerCount?.('scan-progress') === 1);
    // Every state the panel paints, in order.
    await page.evaluate(() => {
      const painted: string[] = [];
      (window as unknown as { __painted: string[] }).__painted = painted;
      const note = () => {
        const box = document.querySelector('.progress-box');
        if (box === null) return;
        const text = `${box.querySelector('.progress-message')?.textContent} ${box.querySelector('.progress-count')?.textContent}`;
        if (painted[painted.length - 1] !== text) painted.push(text);
      };
      note();
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const names: Record<string, string> = {
      indexing: 'Indexing directories...',
      vectorizing: 'Vectorizing files...',
      clustering: 'Clustering duplicates...',
    };
    const shown = ({ current, total, messageKind, path }: (typeof fixture.events)[number]['payload']) =>
      `${messageKind === 'processing' ? `Processing: ${path}` : names[messageKind]} ${current} / ${total}`;
    let now = 0;
    for (const { at, payload } of fixture.events) {
      if (at > now) await page.clock.runFor(at - now);
      now = at;
      await emit(page, 'scan-progress', payload);
    }
    await page.clock.runFor(200);
    const lastOfStages = fixture.events
      .filter((event, index, all) => all[index + 1]?.payload.messageKind !== event.payload.messageKind)
      .map((event) => shown(event.payload));
    const painted = await page.evaluate(() => (window as unknown as { __painted: string[] }).__painted);
    expect(painted.filter((text) => lastOfStages.includes(text))).toEqual(lastOfStages);
    expect(painted[painted.length - 1]).toBe(lastOfStages[lastOfStages.length - 1]);
    await context.close();
  });

  it('shows the zero-files state for an empty folder, not the indexing total', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await page.evaluate(() => {
      (window as unknown as { __scanPlan: unknown }).__scanPlan = {
        events: [{ current: 100, total: 100, messageKind: 'indexing', path: null }],
        groups: [],
      };
    });
    await typeFolder(page, 'a', '/empty');
    await scan(page);
    await page.getByTestId('empty-state').waitFor();
    expect(await page.locator('.empty-text').textContent()).toBe(
      'No files of the selected types in this folder. Check the folder and the file types on the side panel.',
    );
    expect(await page.locator('[data-tab="scan"]').getAttribute('aria-selected')).toBe('true');
    await context.close();
  });

  it('cancel brings back the groups and selection of before, without a toast', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await typeFolder(page, 'a', '/p');
    await scan(page);
    await page.waitForSelector('.group-row');
    await page.locator('.file-row').nth(1).click();
    await page.evaluate(() => {
      (window as unknown as { __scanPlan: unknown }).__scanPlan = { hold: true, groups: [] };
    });
    await page.locator('[data-tab="scan"]').click();
    await page.locator('.btn-start').click();
    await page.waitForSelector('.btn-cancel');
    expect(await page.locator('.group-row').count()).toBe(0);
    await page.locator('.btn-cancel').click();
    await page.waitForSelector('.btn-start');
    expect(await groupFiles(page)).toEqual([['a.jpg', 'b.jpg']]);
    expect(await page.locator('.selected-file-row .file-name').textContent()).toBe('b.jpg');
    expect(await callsOf(page, 'cancel_scan')).toHaveLength(1);
    await page.waitForTimeout(200);
    expect(await toasts(page)).toEqual([]);
    await context.close();
  });

  it('a failed scan shows the mapped error and keeps the previous results', async () => {
    const handlers = kHandlers.replace(
      'start_scan: (args) => {',
      "start_scan: (args) => { if (window.__fail) return Promise.reject('NO_SCAN_DIR');",
    );
    const { page, context } = await openPage({ handlers });
    await typeFolder(page, 'a', '/p');
    await scan(page);
    await page.waitForSelector('.group-row');
    await page.evaluate(() => {
      (window as unknown as { __fail: boolean }).__fail = true;
    });
    await page.locator('[data-tab="scan"]').click();
    await scan(page);
    expect(await toasts(page)).toEqual(['Scan failed: Scan folder does not exist or is not a folder']);
    expect(await groupFiles(page)).toEqual([['a.jpg', 'b.jpg']]);
    await context.close();
  });

  it('two threshold changes 100 ms apart send one recluster', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await typeFolder(page, 'a', '/p');
    await scan(page);
    await page.locator('[data-tab="scan"]').click();
    // The page's clock from here on: the test's own pace cannot stretch the 100 ms.
    await holdClock(page);
    await page.locator('[data-preset="strict"]').click();
    await page.clock.runFor(100);
    await page.locator('[data-preset="semantic"]').click();
    await page.clock.runFor(1000);
    expect(await callsOf(page, 'recluster')).toEqual([{ threshold: 0.65 }]);
    await context.close();
  });

  it('the slider selects Custom and regroups once after the value settled', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await typeFolder(page, 'a', '/p');
    await scan(page);
    await page.locator('[data-tab="scan"]').click();
    const slider = page.locator('.threshold-slider');
    await slider.focus();
    await holdClock(page);
    for (let i = 0; i < 5; i += 1) {
      await slider.press('ArrowLeft');
      await page.clock.runFor(50);
    }
    await page.clock.runFor(1000);
    expect(await page.locator('[data-preset="custom"]').getAttribute('aria-pressed')).toBe('true');
    expect(await page.getByTestId('threshold-value').textContent()).toBe('80%');
    expect(await callsOf(page, 'recluster')).toEqual([{ threshold: 0.8 }]);
    expect(
      await page.evaluate(() => [localStorage.getItem('nx_preset'), localStorage.getItem('nx_threshold')]),
    ).toEqual(['custom', '80']);
    await context.close();
  });

  it('answers arriving out of order leave the newer request’s groups', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await page.evaluate(() => {
      (window as unknown as { __reclusterPlan: unknown }).__reclusterPlan = {
        '0.95': { delay: 900, groups: [['/p/old1.jpg', '/p/old2.jpg']] },
        '0.65': { delay: 50, groups: [['/p/new1.jpg', '/p/new2.jpg', '/p/new3.jpg']] },
      };
    });
    await typeFolder(page, 'a', '/p');
    await scan(page);
    await page.locator('[data-tab="scan"]').click();
    await holdClock(page);
    await page.locator('[data-preset="strict"]').click();
    await page.clock.runFor(400);
    await page.locator('[data-preset="semantic"]').click();
    // The newer answer comes after 300 ms, the older one 900 ms after its request.
    await page.clock.runFor(400);
    expect(await groupFiles(page)).toEqual([['new1.jpg', 'new2.jpg', 'new3.jpg']]);
    await page.clock.runFor(1500);
    expect((await callsOf(page, 'recluster')).map((args) => args.threshold)).toEqual([0.95, 0.65]);
    expect(await groupFiles(page)).toEqual([['new1.jpg', 'new2.jpg', 'new3.jpg']]);
    expect(await page.getByTestId('threshold-value').textContent()).toBe('65%');
    await context.close();
  });
});

describe('folders', () => {
  it('three folders dropped on an empty two-sided panel fill A, B and B’s extras', async () => {
    const { page, context } = await openPage({ handlers: kHandlers });
    await page.locator('.btn-mode').nth(1).click();
    await emit(page, 'drag-drop', { paths: ['/one', '/two', '/three'] });
    await page.waitForSelector('[data-side="b"] .extra-folder');
    expect(await page.locator('#folder-a').inputValue()).toBe('/one');
    expect(await page.locator('#folder-b').inputValue()).toBe('/two');
    expect(await page.locator('[data-side="b"] .extra-folder input').inputValue()).toBe('/three');
    await context.close();
  });

  it('refuses overlapping folders and names both as given', async () => {
    const handlers = kHandlers.replace(
      'canonical_paths: ({ paths }) => paths,',
      "canonical_paths: ({ paths }) => paths.map((path) => path.replace('/link', '/real')),",
    );
    const { page, context } = await openPage({ handlers });
    await page.locator('.btn-mode').nth(1).click();
    await typeFolder(page, 'b', '/real/inbox');
    await emit(page, 'drag-drop', { paths: ['/link'] });
    await page.waitForSelector('.toast');
    expect(await toasts(page)).toEqual([
      'Folders overlap: /link and /real/inbox. Pick folders that are not the same and not inside each other.',
    ]);
    expect(await page.locator('#folder-a').inputValue()).toBe('');
    await context.close();
  });

  it('a failing canonical_paths keeps the folders and shows the error', async () => {
    const handlers = kHandlers.replace(
      'canonical_paths: ({ paths }) => paths,',
      "canonical_paths: () => Promise.reject('NO_FILE'),",
    );
    const { page, context } = await openPage({ handlers });
    await page.locator('.btn-mode').nth(1).click();
    await typeFolder(page, 'a', '/a');
    await emit(page, 'drag-drop', { paths: ['/b'] });
    await page.waitForSelector('.toast');
    expect(await toasts(page)).toEqual(['Error: File does not exist']);
    expect(await page.locator('#folder-a').inputValue()).toBe('/a');
    expect(await page.locator('#folder-b').inputValue()).toBe('');
    await context.close();
  });

  it('single mode: the picker fills A and its extras, "+" adds, "×" removes', async () => {
    const handlers = kHandlers.replace(
      'canonical_paths: ({ paths }) => paths,',
      'canonical_paths: ({ paths }) => paths, select_folders: () => (window.__picks ?? []).shift() ?? [],',
    );
    const { page, context } = await openPage({ handlers });
    await page.evaluate(() => {
      (window as unknown as { __picks: string[][] }).__picks = [['/m', '/m2'], ['/m', '/m3', '/m2'], []];
    });
    await page.getByRole('button', { name: 'Choose folder' }).click();
    await page.waitForSelector('.extra-folder');
    expect(await page.locator('#folder-a').inputValue()).toBe('/m');
    await page.getByRole('button', { name: 'Add folders…' }).click();
    await page.waitForFunction(() => document.querySelectorAll('.extra-folder').length === 2);
    expect(
      await page
        .locator('.extra-folder input')
        .evaluateAll((inputs) => inputs.map((input) => (input as HTMLInputElement).value)),
    ).toEqual(['/m2', '/m3']);
    await page.getByRole('button', { name: 'Remove folder' }).first().click();
    expect(await page.locator('.extra-folder input').inputValue()).toBe('/m3');
    await page.getByRole('button', { name: 'Add folders…' }).click();
    expect(await page.locator('.extra-folder').count()).toBe(1);
    await context.close();
  });
});
