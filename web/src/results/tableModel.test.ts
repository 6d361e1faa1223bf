import { describe, expect, it } from 'vitest';
import { buildTable, indexOf, tableNumberOf } from './tableModel';
import { groupFile, groupOf } from './testGroups';

const one = groupOf(1, groupFile('/a/b.jpg', { size: 5 }), groupFile('/a/a.jpg', { size: 9 }));
const two = groupOf(2, '/c/x.mp4', '/c/y.mp4');
const three = groupOf(3, '/d/z.pdf', '/d/w.pdf');
const byName = { key: 'name', dir: 'asc' } as const;

const shape = (rows: ReturnType<typeof buildTable>['rows']) =>
  rows.map((row) => (row.kind === 'group' ? `#${row.group.id}@${row.index}` : row.file.path)).join(' ');

describe('results table', () => {
  it.each([
    [
      'every group open',
      [1, 2],
      '#1@0 /a/a.jpg /a/b.jpg #2@1 /c/x.mp4 /c/y.mp4',
      '/a/a.jpg /a/b.jpg /c/x.mp4 /c/y.mp4',
    ],
    ['a closed group keeps its row', [2], '#1@0 #2@1 /c/x.mp4 /c/y.mp4', '/c/x.mp4 /c/y.mp4'],
    ['every group closed', [], '#1@0 #2@1', ''],
  ])('%s', (_, open, rows, order) => {
    const table = buildTable([one, two], new Set(open), byName);
    expect(shape(table.rows)).toBe(rows);
    expect(table.order.map((file) => file.path).join(' ')).toBe(order);
  });

  it('finds each file in the rows and in the visible order', () => {
    const table = buildTable([one, two], new Set([2]), byName);
    const index = indexOf(table);
    expect([...index.rowOf]).toEqual([
      ['/c/x.mp4', 2],
      ['/c/y.mp4', 3],
    ]);
    expect(index.orderOf.get('/c/y.mp4')).toBe(1);
    // One index per table, built once.
    expect(indexOf(table)).toBe(index);
  });

  it.each([
    ['shown among the filtered groups', [two, three], 3, 2],
    ['hidden by the filters: its place among all', [two], 1, 1],
    ['hidden by the filters, later group', [one], 3, 3],
  ])('numbers a group %s', (_, processed, id, number) => {
    const group = [one, two, three].find((entry) => entry.id === id)!;
    expect(tableNumberOf(processed, [one, two, three], group)).toBe(number);
  });
});
