import { describe, expect, it } from 'vitest';
import { applyDrop, appendExtras, firstOverlap, folderList } from './folders';
import type { FolderSet } from './scanSettings';

const empty: FolderSet = { a: '', aExtra: [], b: '', bExtra: [], extra: [] };

describe('overlap', () => {
  it.each([
    [['/a', '/b'], null],
    [
      ['/a', '/a'],
      [0, 1],
    ],
    [
      ['/photos', '/photos/inbox'],
      [0, 1],
    ],
    [
      ['/photos/inbox', '/photos/'],
      [0, 1],
    ],
    [['/photos', '/photos2'], null],
    [
      ['/x', '/a', '/a/b'],
      [1, 2],
    ],
    [
      ['C:\\p', 'C:\\p\\q'],
      [0, 1],
    ],
  ])('%j overlaps at %j', (paths, pair) => expect(firstOverlap(paths)).toEqual(pair));

  it('lists the folders in check order without empty entries', () => {
    expect(folderList({ a: '/a', aExtra: ['/a2'], b: '', bExtra: ['/b2'], extra: ['/x'] })).toEqual([
      '/a',
      '/a2',
      '/b2',
    ]);
  });
});

describe('drop rules', () => {
  it.each<[string, 'single' | 'dual', FolderSet, string[], Partial<FolderSet>]>([
    ['single, A empty', 'single', empty, ['/1', '/2', '/1', '/2', '/3'], { a: '/1', extra: ['/2', '/3'] }],
    [
      'single, A set',
      'single',
      { ...empty, a: '/1', extra: ['/2'] },
      ['/1', '/2', '/3'],
      { a: '/1', extra: ['/2', '/3'] },
    ],
    [
      'dual, A empty, three',
      'dual',
      { ...empty, aExtra: ['/old'] },
      ['/1', '/2', '/3'],
      { a: '/1', aExtra: [], b: '/2', bExtra: ['/3'] },
    ],
    [
      'dual, A empty, one',
      'dual',
      { ...empty, b: '/b', bExtra: ['/bx'] },
      ['/1'],
      { a: '/1', aExtra: [], b: '/b', bExtra: ['/bx'] },
    ],
    [
      'dual, B empty',
      'dual',
      { ...empty, a: '/a', bExtra: ['/x'] },
      ['/1', '/2'],
      { a: '/a', b: '/1', bExtra: ['/x', '/2'] },
    ],
    [
      'dual, both set',
      'dual',
      { ...empty, a: '/a', b: '/b' },
      ['/1', '/2'],
      { a: '/a', b: '/b', bExtra: ['/1', '/2'] },
    ],
  ])('%s', (_name, mode, set, paths, expected) => {
    expect(applyDrop(mode, set, paths)).toMatchObject(expected);
  });

  it('appends extras unless empty, folder A or already listed', () => {
    expect(appendExtras('/a', ['/x'], ['', '/a', '/x', '/y', '/y'])).toEqual(['/x', '/y']);
  });
});
