import { describe, expect, it } from 'vitest';
import { groupOf } from '../results/testGroups';
import { applyRegroup } from './regroup';

const group = groupOf;

describe('regroup', () => {
  const before = {
    groups: [group(1, '/a', '/b'), group(2, '/c', '/d')],
    marks: new Set(['/b', '/d']),
    pins: new Map([[2, '/c']]),
    selectedGroupId: 2,
    focusedPath: '/d',
  };

  it('keeps marks, pins, selection and focus that still exist', () => {
    const after = applyRegroup(before, [group(7, '/a', '/b', '/c'), group(2, '/d', '/e')]);
    expect([...after.marks].sort()).toEqual(['/b', '/d']);
    expect([...after.pins.entries()]).toEqual([[7, '/c']]);
    expect(after.selectedGroupId).toBe(2);
    expect(after.focusedPath).toBe('/d');
  });

  it('falls back to the first group and its file', () => {
    const after = applyRegroup(before, [group(9, '/a', '/b')]);
    expect([...after.marks]).toEqual(['/b']);
    expect(after.selectedGroupId).toBe(9);
    expect(after.focusedPath).toBe('/a');
  });

  it('selects nothing for an empty answer', () => {
    const after = applyRegroup(before, []);
    expect(after.selectedGroupId).toBeNull();
    expect(after.focusedPath).toBeNull();
  });
});
