import { describe, expect, it } from 'vitest';
import { groupOf as group } from '../results/testGroups';
import { applyRegroup } from './regroup';

describe('regroup', () => {
  const before = {
    groups: [group(1, '/a', '/b'), group(2, '/c', '/d')],
    marks: new Set(['/b', '/d']),
    pins: new Map([[2, '/c']]),
    selectedGroupId: 2,
    focusedPath: '/d',
  };
  const last = (g: { files: { path: string }[] }) => g.files.at(-1)?.path ?? null;

  it('keeps marks, pins and focus that still exist, selecting the focused file group', () => {
    const after = applyRegroup(before, [group(7, '/a', '/b', '/c'), group(2, '/d', '/e')], last);
    expect([...after.marks].sort()).toEqual(['/b', '/d']);
    expect([...after.pins.entries()]).toEqual([[7, '/c']]);
    expect(after.selectedGroupId).toBe(2);
    expect(after.focusedPath).toBe('/d');
  });

  it('falls back to the first group and the file it focuses, given the new pins', () => {
    const seen: [number, string[]][] = [];
    const after = applyRegroup(before, [group(9, '/a', '/b', '/c')], (g, pins) => {
      seen.push([g.id, [...pins.values()]]);
      return last(g);
    });
    expect([...after.marks]).toEqual(['/b']);
    expect(after.selectedGroupId).toBe(9);
    expect(after.focusedPath).toBe('/c');
    expect(seen).toEqual([[9, ['/c']]]);
  });

  it('selects nothing for an empty answer', () => {
    const after = applyRegroup(before, [], last);
    expect(after.selectedGroupId).toBeNull();
    expect(after.focusedPath).toBeNull();
  });
});
