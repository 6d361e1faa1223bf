import { describe, expect, it } from 'vitest';
import type { DuplicateGroup } from '../bridge/contract';
import { getDictionary } from '../i18n/language';
import type { ResultsState } from '../scan/regroup';
import { applyFileOpResult, checkDeletion, deletablePaths, deletionSafety, failureSummary } from './deletionSafety';
import { deletablePredicate, kNoRoots, scanRootsOf } from './reference';
import { groupFile, groupOf } from './testGroups';

const file = (path: string) => groupFile(path, { size: 1024, resolution: '10x10' });
const group = (id: number, ...paths: string[]) => groupOf(id, ...paths.map(file));
// `count` groups of two files each: /g{i}/a.jpg and /g{i}/b.jpg.
const pairs = (count: number) => Array.from({ length: count }, (_, i) => group(i, `/g${i}/a.jpg`, `/g${i}/b.jpg`));
const seconds = (groups: DuplicateGroup[], count: number) => groups.slice(0, count).map((g) => g.files[1].path);
const en = getDictionary('EN');

describe('deletionSafety', () => {
  it.each([
    ['25 of 100 is big by share', 50, 25, 100, { fullGroups: 0, librarySize: 100, percent: 25, big: true }],
    ['19 of 100 is not big', 50, 19, 100, { fullGroups: 0, librarySize: 100, percent: 19, big: false }],
    ['20 of 100 is big', 50, 20, 100, { fullGroups: 0, librarySize: 100, percent: 20, big: true }],
    ['100 of 1000 is big by count', 500, 100, 1000, { fullGroups: 0, librarySize: 1000, percent: 10, big: true }],
    ['99 of 1000 is not big', 500, 99, 1000, { fullGroups: 0, librarySize: 1000, percent: 10, big: false }],
    ['the groups count when more than the scan', 10, 2, 0, { fullGroups: 0, librarySize: 20, percent: 10, big: false }],
  ])('%s', (_name, groupCount, deleted, scanned, figures) => {
    const groups = pairs(groupCount);
    expect(deletionSafety(seconds(groups, deleted), groups, scanned)).toEqual(figures);
  });

  it('counts groups losing every file, not empty groups', () => {
    const groups = [group(0, '/a', '/b'), group(1, '/c', '/d', '/e'), { id: 2, files: [] }];
    expect(deletionSafety(['/a', '/b', '/c'], groups, null).fullGroups).toBe(1);
    expect(deletionSafety([], [], null)).toEqual({ fullGroups: 0, librarySize: 0, percent: 0, big: false });
  });
});

describe('checkDeletion', () => {
  it('refuses full groups with the count and builds no message', () => {
    const groups = [group(0, '/a', '/b'), group(1, '/c', '/d')];
    expect(checkDeletion('delete', ['/a', '/b', '/c'], groups, 4, en)).toEqual({
      ok: false,
      error: 'Cannot delete: every file is marked in 1 group(s). Keep at least one file in each group.',
    });
  });

  it('lists three names, the rest as a count, and the total size', () => {
    const groups = [group(0, '/x/keep.jpg', '/x/1.jpg', '/x/2.jpg', '/x/3.jpg', '/x/4.jpg', '/x/5.jpg')];
    const paths = ['/x/1.jpg', '/x/2.jpg', '/x/3.jpg', '/x/4.jpg', '/x/5.jpg'];
    expect(checkDeletion('delete', paths, groups, 1000, en)).toEqual({
      ok: true,
      message: 'Are you sure you want to delete 5 files?\n\n1.jpg, 2.jpg, 3.jpg … +2\n5 KB',
      requiredCount: null,
    });
    expect(checkDeletion('permanent', paths.slice(0, 2), groups, 1000, en)).toEqual({
      ok: true,
      message: 'Delete 2 files PERMANENTLY? This cannot be undone.\n\n1.jpg, 2.jpg\n2 KB',
      requiredCount: null,
    });
  });

  it('asks a big deletion for the typed count, with the share of the library', () => {
    const groups = pairs(500);
    const check = checkDeletion('delete', seconds(groups, 100), groups, 1000, en);
    expect(check.ok && check.requiredCount).toBe(100);
    expect(check.ok && check.message.split('\n')[0]).toBe(
      'Delete 100 files — 10% of the scanned library? Double-check the selection before confirming.',
    );
  });

  it('sizes a path no group holds as 0', () => {
    const check = checkDeletion('delete', ['/gone.jpg'], [group(0, '/a', '/b')], 100, en);
    expect(check.ok && check.message.endsWith('\ngone.jpg\n0 B')).toBe(true);
  });
});

describe('marks sent and failures', () => {
  it('leaves reference marks out in two-folder mode', () => {
    const roots = scanRootsOf({ a: '/ref', aExtra: [], b: '/in', bExtra: [], extra: [] });
    const marks = new Set(['/ref/a.jpg', '/in/b.jpg']);
    expect(deletablePaths(marks, deletablePredicate('dual', roots))).toEqual(['/in/b.jpg']);
    expect(deletablePaths(marks, deletablePredicate('single', roots))).toEqual(['/ref/a.jpg', '/in/b.jpg']);
  });

  it('summarises failures as the count and the first', () => {
    expect(failureSummary(['/a: busy', '/b: gone'])).toBe('2: /a: busy');
  });
});

describe('applyFileOpResult', () => {
  const keep = { strategy: 'balanced' as const, mode: 'single' as const, roots: kNoRoots };
  const state = (groups: DuplicateGroup[]): ResultsState => ({
    groups,
    marks: new Set(['/a2', '/b2', '/c1']),
    pins: new Map([
      [1, '/a1'],
      [2, '/b1'],
    ]),
    selectedGroupId: 2,
    focusedPath: '/b2',
  });

  it('changes nothing when nothing was processed', () => {
    expect(applyFileOpResult(state([group(1, '/a1', '/a2')]), [], keep)).toBeNull();
  });

  it('drops processed files and groups under two, clears marks and focuses the first keep-best', () => {
    const before = state([group(1, '/a1', '/a2', '/a3'), group(2, '/b1', '/b2'), group(3, '/c1', '/c2')]);
    const outcome = applyFileOpResult(before, ['/a2', '/b2'], keep);
    expect(outcome?.allResolved).toBe(false);
    expect(outcome?.results.groups.map((g) => [g.id, g.files.map((f) => f.path)])).toEqual([
      [1, ['/a1', '/a3']],
      [3, ['/c1', '/c2']],
    ]);
    expect(outcome?.results.marks.size).toBe(0);
    expect([...(outcome?.results.pins ?? [])]).toEqual([[1, '/a1']]);
    expect(outcome?.results.selectedGroupId).toBe(1);
    expect(outcome?.results.focusedPath).toBe('/a1');
  });

  it('reports every group resolved when none is left', () => {
    const outcome = applyFileOpResult(state([group(1, '/a1', '/a2')]), ['/a1', '/a2'], keep);
    expect(outcome).toEqual({
      results: { groups: [], marks: new Set(), pins: new Map(), selectedGroupId: null, focusedPath: null },
      allResolved: true,
    });
  });
});
