import { describe, expect, it } from 'vitest';
import type { GroupFile } from '../bridge/contract';
import { pageCountOf, visibleFiles } from './pages';

const files = ['/1.jpg', '/2.jpg', '/3.jpg', '/4.jpg', '/5.jpg'].map((path) => ({ path }) as GroupFile);
const paths = (shown: GroupFile[]) => shown.map((file) => file.path);

describe('the compare pages', () => {
  it('five files without a pin are three pages, the last with one file', () => {
    expect(pageCountOf(files, null)).toBe(3);
    expect(paths(visibleFiles(files, null, 0))).toEqual(['/1.jpg', '/2.jpg']);
    expect(paths(visibleFiles(files, null, 2))).toEqual(['/5.jpg']);
  });

  it('a pinned file gives four pages, each with the pinned file first', () => {
    expect(pageCountOf(files, '/3.jpg')).toBe(4);
    expect([0, 1, 2, 3].map((page) => paths(visibleFiles(files, '/3.jpg', page)))).toEqual([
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
