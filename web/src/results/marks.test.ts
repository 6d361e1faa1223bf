import { describe, expect, it } from 'vitest';
import { bestPathsOf, getBestFile, type KeepContext } from './keepBest';
import {
  autoSelectAll,
  autoSelectCurrentGroup,
  autoSelectGroup,
  clearMarks,
  kindShares,
  markFile,
  markedByKind,
  markedSizeOfGroup,
  markedTotalSize,
  pinFile,
  toggleMark,
  toggleMarks,
} from './marks';
import { deletablePredicate, scanRootsOf } from './reference';
import { groupFile, groupOf } from './testGroups';

const file = (path: string, size = 10) => groupFile(path, { size, resolution: '100x100' });
const group = groupOf;
const sorted = (marks: Set<string>) => [...marks].sort();

// Two-folder scan: /ref is the reference side, /in the inbox.
const roots = scanRootsOf({ a: '/ref', aExtra: [], b: '/in', bExtra: [], extra: [] });
const dual = deletablePredicate('dual', roots);
const single = deletablePredicate('single', roots);
const mixed = group(1, file('/in/a.jpg', 50), file('/ref/r.jpg', 1), file('/in/b.jpg', 50));
const plain = group(2, file('/x/1.jpg', 30), file('/x/1 (1).jpg', 30));
const context: KeepContext = { strategy: 'balanced', mode: 'dual', roots, pins: new Map() };

describe('single marks', () => {
  it('toggles a deletable file and never a reference file', () => {
    expect(sorted(toggleMark(new Set(), '/in/a.jpg', dual))).toEqual(['/in/a.jpg']);
    expect(sorted(toggleMark(new Set(['/in/a.jpg']), '/in/a.jpg', dual))).toEqual([]);
    expect(sorted(toggleMark(new Set(), '/ref/r.jpg', dual))).toEqual([]);
    expect(sorted(markFile(new Set(), '/ref/r.jpg', dual))).toEqual([]);
    expect(sorted(markFile(new Set(['/in/a.jpg']), '/in/a.jpg', dual))).toEqual(['/in/a.jpg']);
    expect(sorted(toggleMark(new Set(), '/ref/r.jpg', single))).toEqual(['/ref/r.jpg']);
    expect(clearMarks().size).toBe(0);
  });

  it.each([
    [
      'marks all when some are unmarked',
      ['/in/a.jpg'],
      ['/in/a.jpg', '/in/b.jpg', '/ref/r.jpg'],
      ['/in/a.jpg', '/in/b.jpg'],
    ],
    [
      'unmarks all when all are marked',
      ['/in/a.jpg', '/in/b.jpg', '/x/1.jpg'],
      ['/in/a.jpg', '/in/b.jpg'],
      ['/x/1.jpg'],
    ],
    ['ignores a selection of reference files only', ['/in/a.jpg'], ['/ref/r.jpg'], ['/in/a.jpg']],
    ['ignores paths in no group', [], ['/nowhere.jpg'], []],
  ])('toggling several %s', (_name, before, selection, after) => {
    expect(sorted(toggleMarks(new Set(before), [mixed, plain], selection, dual))).toEqual(after);
  });
});

describe('auto-selection', () => {
  it('keeps the reference file and marks both inbox files', () => {
    const best = getBestFile(mixed, context)?.path ?? null;
    expect(best).toBe('/ref/r.jpg');
    expect(sorted(autoSelectGroup(new Set(['/x/1.jpg']), mixed, best, dual))).toEqual([
      '/in/a.jpg',
      '/in/b.jpg',
      '/x/1.jpg',
    ]);
  });

  it('unmarks the keep-best file and leaves other groups alone', () => {
    const marks = autoSelectGroup(new Set(['/x/1.jpg', '/in/a.jpg']), plain, '/x/1.jpg', dual);
    expect(sorted(marks)).toEqual(['/in/a.jpg', '/x/1 (1).jpg']);
  });

  it('auto-select all replaces every earlier mark, also a manual one', () => {
    const best = bestPathsOf([mixed, plain], context);
    const marks = autoSelectAll([mixed, plain], best, dual);
    expect(sorted(marks)).toEqual(['/in/a.jpg', '/in/b.jpg', '/x/1 (1).jpg']);
    const again = autoSelectAll([mixed, plain], best, dual);
    expect(sorted(again)).toEqual(sorted(marks));
    expect(sorted(autoSelectAll([plain], best, dual))).toEqual(['/x/1 (1).jpg']);
  });

  it('the compare view clears a group with any mark, otherwise auto-selects it', () => {
    expect(sorted(autoSelectCurrentGroup(new Set(['/in/a.jpg', '/x/1.jpg']), mixed, '/ref/r.jpg', dual))).toEqual([
      '/x/1.jpg',
    ]);
    expect(sorted(autoSelectCurrentGroup(new Set(), mixed, '/ref/r.jpg', dual))).toEqual(['/in/a.jpg', '/in/b.jpg']);
  });

  it('pinning an inbox file marks the other inbox file and never the reference file', () => {
    const pinned = pinFile(new Map(), new Set(['/in/a.jpg']), mixed, '/in/a.jpg', dual);
    expect([...pinned.pins]).toEqual([[1, '/in/a.jpg']]);
    expect(sorted(pinned.marks)).toEqual(['/in/b.jpg']);
    expect(getBestFile(mixed, { ...context, pins: pinned.pins })?.path).toBe('/in/a.jpg');
    const twice = pinFile(pinned.pins, pinned.marks, mixed, '/in/a.jpg', dual);
    expect([...twice.pins]).toEqual([[1, '/in/a.jpg']]);
    expect(pinFile(new Map(), new Set(), mixed, '/x/1.jpg', dual).pins.size).toBe(0);
  });
});

describe('figures of the marks', () => {
  const video = group(3, file('/v/a.mp4', 300), file('/v/b.mkv', 100), file('/d/c.pdf', 7), file('/d/c.zip', 11));
  const marks = new Set(['/in/a.jpg', '/v/a.mp4', '/d/c.pdf', '/d/c.zip', '/gone.jpg']);

  it('sums marked sizes per group and over all groups', () => {
    expect(markedSizeOfGroup(mixed, marks)).toBe(50);
    expect(markedSizeOfGroup(plain, marks)).toBe(0);
    expect(markedTotalSize([mixed, plain, video], marks)).toBe(368);
  });

  it('splits the marked files by kind with shares of their total size', () => {
    const figures = markedByKind([mixed, plain, video], marks);
    expect(figures).toEqual({
      photo: { size: 50, count: 1 },
      video: { size: 300, count: 1 },
      audio: { size: 0, count: 0 },
      doc: { size: 7, count: 1 },
      others: { size: 11, count: 1 },
    });
    expect(kindShares(figures).video).toBeCloseTo(300 / 368);
    expect(kindShares(markedByKind([mixed], new Set()))).toEqual({ photo: 0, video: 0, audio: 0, doc: 0, others: 0 });
  });
});
