import { describe, expect, it } from 'vitest';
import type { ResultsState } from '../scan/regroup';
import { kNoRoots } from './reference';
import { keepPresentPaths, regroupResults } from './selection';
import { groupOf } from './testGroups';

const group = groupOf;
const keep = { strategy: 'balanced' as const, mode: 'single' as const, roots: kNoRoots };

describe('regroupResults', () => {
  const before: ResultsState = {
    groups: [group(0, '/a', '/b'), group(1, '/c', '/d')],
    marks: new Set(['/b', '/d']),
    pins: new Map([[1, '/c']]),
    selectedGroupId: 1,
    focusedPath: '/d',
  };

  it('selects the group now holding the focused file, not the old id', () => {
    // Ids are positions: the old group 1 is now group 0, and id 1 names another group.
    const after = regroupResults(before, [group(0, '/c', '/d'), group(1, '/a', '/b')], keep);
    expect(after.selectedGroupId).toBe(0);
    expect(after.focusedPath).toBe('/d');
    expect([...after.pins]).toEqual([[0, '/c']]);
    expect([...after.marks].sort()).toEqual(['/b', '/d']);
  });

  it('falls back to the first group and its keep-best file', () => {
    const after = regroupResults(before, [group(0, '/long-name.jpg', '/b')], keep);
    expect(after.selectedGroupId).toBe(0);
    expect(after.focusedPath).toBe('/b');
    expect([...after.marks]).toEqual(['/b']);
    expect(after.pins.size).toBe(0);
  });

  it('selects nothing for an empty answer', () => {
    const after = regroupResults(before, [], keep);
    expect([after.selectedGroupId, after.focusedPath]).toEqual([null, null]);
  });

  it('keeps the selected rows still present', () => {
    expect([...keepPresentPaths(['/a', '/x'], [group(0, '/a', '/b')])]).toEqual(['/a']);
  });
});
