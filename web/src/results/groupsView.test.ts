import { afterEach, describe, expect, it } from 'vitest';
import type { DuplicateGroup } from '../bridge/contract';
import { groupFile as file, groupOf as group } from './testGroups';
import {
  durationText,
  filterGroups,
  formatLabel,
  groupSimilarity,
  loadSort,
  nextSort,
  parseSort,
  saveSort,
  similarityClass,
  similarityText,
  sortFiles,
  sortIndicator,
  visibleFileOrder,
  visibleRange,
  type SortState,
} from './groupsView';

describe('filters', () => {
  const groups = [
    group(0, file('/Trip/IMG_1.JPG'), file('/trip/img_1 (1).jpg')),
    group(1, file('/v/clip.mp4'), file('/p/a.png'), file('/p/b.png'), file('/p/c.png')),
    group(2, file('/m/song.mp3'), file('/m/song2.mp3')),
    group(3, file('/d/report.pdf'), file('/d/report copy.pdf')),
    group(4, file('/o/a.zip'), file('/o/b.zip'), file('/o/notes.txt')),
  ];
  const ids = (shown: DuplicateGroup[]) => shown.map((g) => g.id);

  it.each([
    ['', 'all', [0, 1, 2, 3, 4]],
    ['   ', 'all', [0, 1, 2, 3, 4]],
    ['img_1 (1)', 'all', [0]],
    ['  TRIP/img ', 'all', [0]],
    ['b.png', 'all', [1]],
    ['', 'video', [1]],
    ['', 'photo', [0, 1]],
    ['', 'doc', [3]],
    ['', 'others', [4]],
    ['song', 'photo', []],
  ] as const)('search %j with type %s shows groups %j', (search, type, expected) => {
    expect(ids(filterGroups(groups, search, type))).toEqual(expected);
  });

  it('keeps a matching group whole', () => {
    expect(filterGroups(groups, 'clip', 'all')[0].files).toHaveLength(4);
  });
});

describe('sort', () => {
  const files = [
    file('/x/b.PNG', { size: 30, similarity: 0.9, resolution: '10x10', mtime: 3 }),
    file('/y/a.jpg', { size: 10, similarity: null, resolution: 'bad', mtime: 1 }),
    file('/z/c.gif', { size: 20, similarity: 0.95, resolution: '20x20', mtime: 2 }),
  ];
  const names = (sort: SortState) => sortFiles(files, sort).map((f) => f.path);

  it.each([
    [{ key: null, dir: 'desc' }, ['/x/b.PNG', '/y/a.jpg', '/z/c.gif']],
    [{ key: 'name', dir: 'asc' }, ['/y/a.jpg', '/x/b.PNG', '/z/c.gif']],
    [{ key: 'name', dir: 'desc' }, ['/z/c.gif', '/x/b.PNG', '/y/a.jpg']],
    [{ key: 'format', dir: 'asc' }, ['/z/c.gif', '/y/a.jpg', '/x/b.PNG']],
    [{ key: 'similarity', dir: 'desc' }, ['/z/c.gif', '/x/b.PNG', '/y/a.jpg']],
    [{ key: 'size', dir: 'asc' }, ['/y/a.jpg', '/z/c.gif', '/x/b.PNG']],
    [{ key: 'resolution', dir: 'desc' }, ['/z/c.gif', '/x/b.PNG', '/y/a.jpg']],
    [{ key: 'time', dir: 'asc' }, ['/y/a.jpg', '/z/c.gif', '/x/b.PNG']],
  ] as [SortState, string[]][])('%j', (sort, expected) => expect(names(sort)).toEqual(expected));

  it('toggles the same key and starts a new key descending', () => {
    const byName = nextSort(nextSort({ key: null, dir: 'desc' }, 'name'), 'name');
    expect(byName).toEqual({ key: 'name', dir: 'asc' });
    expect(nextSort(byName, 'name')).toEqual({ key: 'name', dir: 'desc' });
    expect(nextSort(byName, 'size')).toEqual({ key: 'size', dir: 'desc' });
    expect([sortIndicator(byName, 'name'), sortIndicator(byName, 'size')]).toEqual([' ▲', '']);
  });

  afterEach(() => localStorage.clear());

  it.each([
    ['{"key":"size","dir":"asc"}', { key: 'size', dir: 'asc' }],
    ['{"key":null,"dir":"asc"}', { key: null, dir: 'asc' }],
    ['{"key":"colour","dir":"asc"}', { key: null, dir: 'desc' }],
    ['{"key":"size","dir":"up"}', { key: null, dir: 'desc' }],
    ['not json', { key: null, dir: 'desc' }],
    [null, { key: null, dir: 'desc' }],
  ])('stored %j reads as %j', (text, sort) => expect(parseSort(text)).toEqual(sort));

  it('is stored in nx_sort', () => {
    saveSort({ key: 'time', dir: 'asc' });
    expect(JSON.parse(localStorage.getItem('nx_sort') ?? '')).toEqual({ key: 'time', dir: 'asc' });
    expect(loadSort()).toEqual({ key: 'time', dir: 'asc' });
  });
});

describe('visible order', () => {
  const groups = [group(0, file('/b'), file('/a')), group(1, file('/c')), group(2, file('/e'), file('/d'))];
  const order = visibleFileOrder(groups, new Set([0, 2]), { key: 'name', dir: 'asc' });

  it('walks the expanded groups with their sorted files', () => {
    expect(order.map((f) => f.path)).toEqual(['/a', '/b', '/d', '/e']);
  });

  it('gives ranges either way and nothing for a hidden file', () => {
    expect(visibleRange(order, '/e', '/b')).toEqual(['/b', '/d', '/e']);
    expect(visibleRange(order, '/a', '/c')).toBeNull();
  });
});

describe('cells', () => {
  it.each([
    [1, 'sim-exact'],
    [0.995, 'sim-exact'],
    [0.9949, ''],
    [0.9, ''],
    [0.8999, 'sim-weak'],
    [null, 'sim-weak'],
  ])('similarity %s has class %j', (value, cls) => expect(similarityClass(value)).toBe(cls));

  it('shows a group at its weakest file with no decimals', () => {
    const mixed = group(0, file('/a', { similarity: 0.97 }), file('/b', { similarity: 0.88 }));
    expect(similarityText(groupSimilarity(mixed), 0)).toBe('88%');
    expect(similarityClass(groupSimilarity(mixed))).toBe('sim-weak');
    expect(similarityText(0.9734, 1)).toBe('97.3%');
    expect(groupSimilarity(group(0, file('/a', { similarity: null }), file('/b')))).toBe(0);
  });

  it.each([
    [65.9, '1:05'],
    [3600, '60:00'],
    [0, '—'],
    [null, '—'],
    [-3, '—'],
  ])('duration %s reads %s', (value, text) => expect(durationText(value)).toBe(text));

  it('shows the extension in upper case', () => {
    expect([formatLabel('/a/b.tar.gz'), formatLabel('/a.b/noext')]).toEqual(['GZ', '']);
  });
});
