// The results table as drawn: its rows, the visible file order, and where each path is in them.
import type { DuplicateGroup, GroupFile } from '../bridge/contract';
import { sortFiles, visibleFileOrder, type SortState } from './groupsView';
import type { TableRow } from './ResultsTreeTable';

// The table's rows and the visible file order.
export interface TableModel {
  rows: TableRow[];
  order: GroupFile[];
}

// The number the table shows for a group: its place among the filtered groups, or among all
// groups when the filters hide it.
export function tableNumberOf(processed: DuplicateGroup[], groups: DuplicateGroup[], group: DuplicateGroup): number {
  const shown = processed.findIndex((entry) => entry.id === group.id);
  return (shown >= 0 ? shown : groups.findIndex((entry) => entry.id === group.id)) + 1;
}

export function buildTable(processed: DuplicateGroup[], expanded: ReadonlySet<number>, sort: SortState): TableModel {
  const rows: TableRow[] = [];
  processed.forEach((group, index) => {
    rows.push({ kind: 'group', group, index });
    if (!expanded.has(group.id)) return;
    for (const file of sortFiles(group.files, sort)) rows.push({ kind: 'file', group, file });
  });
  return { rows, order: visibleFileOrder(processed, expanded, sort) };
}

// Where each path is in the rows and in the visible order: built at the first key move over a
// table, not with every table, so a large scan paints sooner.
export interface TableIndex {
  rowOf: Map<string, number>;
  orderOf: Map<string, number>;
}

const tableIndexes = new WeakMap<TableModel, TableIndex>();

export function indexOf(table: TableModel): TableIndex {
  let index = tableIndexes.get(table);
  if (index === undefined) {
    const rowOf = new Map<string, number>();
    table.rows.forEach((row, at) => {
      if (row.kind === 'file') rowOf.set(row.file.path, at);
    });
    const orderOf = new Map<string, number>();
    table.order.forEach((file, at) => orderOf.set(file.path, at));
    index = { rowOf, orderOf };
    tableIndexes.set(table, index);
  }
  return index;
}
