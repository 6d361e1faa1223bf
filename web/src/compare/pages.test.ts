import { describe, expect, it } from 'vitest';
import type { GroupFile } from '../bridge/contract';
import { pageCountOf, visibleFiles } from './pages';

const files = ['/1.jpg', '/2.jpg', '/3.jpg', '/4.jpg', '/5.jpg'].map((path) => ({ path }) as GroupFile);
const paths = (shown: GroupFile[]) => shown.map((file) => file.path);
const pagesOf = (group: GroupFile[], keeper: string | null) =>
  Array.from({ length: pageCountOf(group, null) }, (_, page) => paths(visibleFiles(group, null, page, keeper)));

describe('the compare pages', () => {
  it.each([
    [
      'five files, the keeper third',
      files,
      '/3.jpg',
      [
        ['/3.jpg', '/1.jpg'],
        ['/2.jpg', '/4.jpg'],
        ['/3.jpg', '/5.jpg'],
      ],
    ],
    [
      'three files, the keeper last',
      files.slice(0, 3),
      '/3.jpg',
      [
        ['/3.jpg', '/1.jpg'],
        ['/3.jpg', '/2.jpg'],
      ],
    ],
    [
      'three files, no keeper known',
      files.slice(0, 3),
      null,
      [
        ['/1.jpg', '/2.jpg'],
        ['/1.jpg', '/3.jpg'],
      ],
    ],
    [
      'four files, the keeper second',
      files.slice(0, 4),
      '/2.jpg',
      [
        ['/2.jpg', '/1.jpg'],
        ['/3.jpg', '/4.jpg'],
      ],
    ],
    ['one file', files.slice(0, 1), '/1.jpg', [['/1.jpg']]],
  ])('%s: the keeper on the first page, no file alone', (_, group, keeper, pages) => {
    expect(pagesOf(group, keeper)).toEqual(pages);
  });

  it('a pinned file gives four pages, each with the pinned file first', () => {
    expect(pageCountOf(files, '/3.jpg')).toBe(4);
    expect([0, 1, 2, 3].map((page) => paths(visibleFiles(files, '/3.jpg', page, '/1.jpg')))).toEqual([
      ['/3.jpg', '/1.jpg'],
      ['/3.jpg', '/2.jpg'],
      ['/3.jpg', '/4.jpg'],
      ['/3.jpg', '/5.jpg'],
    ]);
    // Beyond the last page: the last other file.
    expect(paths(visibleFiles(files, '/3.jpg', 9))).toEqual(['/3.jpg', '/5.jpg']);
  });

  it('a pin outside the group and an empty group still give one page', () => {
    expect(pageCountOf(files, '/elsewhere.jpg')).toBe(3);
    expect(pageCountOf([], null)).toBe(1);
    expect(pageCountOf([files[0]], files[0].path)).toBe(1);
    expect(paths(visibleFiles([files[0]], files[0].path, 0))).toEqual(['/1.jpg']);
  });
});
