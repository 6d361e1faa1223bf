import { describe, expect, it } from 'vitest';
import type { DuplicateGroup, GroupFile } from '../bridge/contract';
import { previewFilesOf } from './previewFiles';

const group = (id: number, names: string[]): DuplicateGroup => ({
  id,
  files: names.map((name) => ({ path: `/g${id}/${name}` }) as GroupFile),
});
const groups = [group(0, ['a.jpg', 'b.jpg']), group(1, ['c.jpg', 'd.jpg', 'e.jpg'])];
const paths = (files: GroupFile[]) => files.map((file) => file.path);

describe('the preview files', () => {
  it('are the selected files in group order, not in selection order', () => {
    const selected = new Set(['/g1/e.jpg', '/g0/b.jpg', '/g1/c.jpg']);
    expect(paths(previewFilesOf(groups, selected, '/g1/e.jpg'))).toEqual(['/g0/b.jpg', '/g1/c.jpg', '/g1/e.jpg']);
  });

  it('stop at 16', () => {
    const many = [
      group(
        2,
        Array.from({ length: 20 }, (_, i) => `${i}.jpg`),
      ),
    ];
    const selected = new Set(many[0].files.map((file) => file.path));
    expect(previewFilesOf(many, selected, null)).toHaveLength(16);
  });

  it('are the focused file alone with one row or none selected, and nothing without focus', () => {
    expect(paths(previewFilesOf(groups, new Set(['/g0/a.jpg']), '/g1/d.jpg'))).toEqual(['/g1/d.jpg']);
    expect(previewFilesOf(groups, new Set(), null)).toEqual([]);
  });
});
