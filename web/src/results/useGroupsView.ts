// How the groups are shown: sorted, searched, filtered by type, expanded or collapsed, and the
// table built from them.
import { useMemo, useRef, useState } from 'react';
import type { DuplicateGroup } from '../bridge/contract';
import {
  filterGroups,
  loadSort,
  nextSort,
  saveSort,
  type SortKey,
  type SortState,
  type TypeFilter,
} from './groupsView';
import { buildTable } from './tableModel';

export function useGroupsView(groups: DuplicateGroup[]) {
  const [sort, setSort] = useState<SortState>(loadSort);
  const [search, setSearch] = useState('');
  const [typeFilter, setTypeFilter] = useState<TypeFilter>('all');
  // Groups collapsed since the groups last changed; every group starts expanded.
  const [collapsed, setCollapsed] = useState<{ groups: DuplicateGroup[]; ids: ReadonlySet<number> }>({
    groups: [],
    ids: new Set(),
  });
  const [scrollTarget, setScrollTarget] = useState<{ index: number } | null>(null);
  const searchBox = useRef<HTMLInputElement>(null);

  const processed = useMemo(() => filterGroups(groups, search, typeFilter), [groups, search, typeFilter]);
  const expanded = useMemo(() => {
    const ids = collapsed.groups === groups ? collapsed.ids : new Set<number>();
    return new Set(groups.filter((group) => !ids.has(group.id)).map((group) => group.id));
  }, [groups, collapsed]);
  const table = useMemo(() => buildTable(processed, expanded, sort), [processed, expanded, sort]);

  const setCollapsedIds = (change: (ids: Set<number>) => void) =>
    setCollapsed((current) => {
      const ids = new Set(current.groups === groups ? current.ids : []);
      change(ids);
      return { groups, ids };
    });
  const expandAll = () => setCollapsedIds((ids) => ids.clear());
  const collapseAll = () => setCollapsedIds((ids) => groups.forEach((group) => ids.add(group.id)));
  const toggleExpand = (id: number) => setCollapsedIds((ids) => (ids.has(id) ? ids.delete(id) : ids.add(id)));
  const setExpanded = (id: number, open: boolean) => setCollapsedIds((ids) => (open ? ids.delete(id) : ids.add(id)));

  const changeSort = (key: SortKey) => {
    const next = nextSort(sort, key);
    setSort(next);
    saveSort(next);
  };

  const resetFilters = () => {
    setSearch('');
    setTypeFilter('all');
  };

  const focusSearch = () => {
    searchBox.current?.focus();
    searchBox.current?.select();
  };

  return {
    sort,
    changeSort,
    search,
    setSearch,
    typeFilter,
    setTypeFilter,
    resetFilters,
    searchBox,
    focusSearch,
    processed,
    expanded,
    table,
    expandAll,
    collapseAll,
    toggleExpand,
    setExpanded,
    scrollTarget,
    setScrollTarget,
  };
}

export type GroupsView = ReturnType<typeof useGroupsView>;
