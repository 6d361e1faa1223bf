// Choosing rows with the mouse and the arrow keys: the focused file, the rows selected together
// (clicks, ranges, drags) and the context menu of a file.
import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import type { DuplicateGroup, GroupFile } from '../bridge/contract';
import { visibleRange } from './groupsView';
import { toggleMark } from './marks';
import { indexOf } from './tableModel';
import type { GroupsView } from './useGroupsView';
import type { ResultsStore } from './useResultsStore';

export interface MenuAt {
  x: number;
  y: number;
  group: DuplicateGroup;
  file: GroupFile;
}

export function useRowSelection(store: ResultsStore, view: GroupsView) {
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const drag = useRef({ active: false, moved: false, endingClick: false });
  const { results, groups, selection, setSelection, focusFile, bestOf, canDelete } = store;
  const { table, processed } = view;

  useEffect(() => {
    // The click that ends a drag that moved (on the row, or on the parent of two rows) is the
    // drag's own: it comes right after the release, before any timer.
    const release = () => {
      const state = drag.current;
      state.active = false;
      if (!state.moved) return;
      state.moved = false;
      state.endingClick = true;
      setTimeout(() => {
        state.endingClick = false;
      }, 0);
    };
    window.addEventListener('mouseup', release);
    return () => window.removeEventListener('mouseup', release);
  }, []);

  const closeMenu = useCallback(() => setMenu(null), []);

  const selectRange = (from: string, to: string): string[] | null => visibleRange(table.order, from, to);

  // One file focused and selected alone, as a plain click leaves it.
  const selectAlone = (group: DuplicateGroup, path: string) => {
    focusFile(group, path);
    setSelection({ paths: new Set([path]), lastClicked: path, anchor: path });
  };

  const onGroupClick = (group: DuplicateGroup) => {
    const keep = bestOf(group) ?? group.files[0]?.path ?? null;
    focusFile(group, keep);
    setSelection((current) => ({
      ...current,
      paths: new Set(group.files.map((file) => file.path)),
      lastClicked: keep,
    }));
  };

  const onFileMouseDown = (group: DuplicateGroup, file: GroupFile, event: MouseEvent) => {
    if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
    selectAlone(group, file.path);
    drag.current.active = true;
    drag.current.moved = false;
  };

  const onFileMouseEnter = (group: DuplicateGroup, file: GroupFile) => {
    if (!drag.current.active) return;
    const anchor = selection.anchor;
    if (anchor === null || anchor === file.path) return;
    const range = selectRange(anchor, file.path);
    if (range === null) return;
    drag.current.moved = true;
    focusFile(group, file.path);
    setSelection((current) => ({ ...current, paths: new Set(range) }));
  };

  const onFileClick = (group: DuplicateGroup, file: GroupFile, event: MouseEvent) => {
    if (drag.current.endingClick) return;
    focusFile(group, file.path);
    if (event.ctrlKey || event.metaKey) {
      setSelection((current) => {
        const paths = new Set(current.paths);
        if (paths.has(file.path)) paths.delete(file.path);
        else paths.add(file.path);
        return { ...current, paths, lastClicked: file.path };
      });
      return;
    }
    if (event.shiftKey && selection.lastClicked !== null) {
      const range = selectRange(selection.lastClicked, file.path);
      if (range !== null) {
        setSelection((current) => ({ ...current, paths: new Set(range) }));
        return;
      }
    }
    setSelection((current) => ({ ...current, paths: new Set([file.path]), lastClicked: file.path }));
  };

  const onFileDoubleClick = (group: DuplicateGroup, file: GroupFile) => {
    focusFile(group, file.path);
    store.setMarks((marks) => toggleMark(marks, file.path, canDelete));
  };

  const onFileContextMenu = (group: DuplicateGroup, file: GroupFile, event: MouseEvent) => {
    focusFile(group, file.path);
    if (!selection.paths.has(file.path)) setSelection((current) => ({ ...current, paths: new Set([file.path]) }));
    setMenu({ x: event.clientX, y: event.clientY, group, file });
  };

  const onEmptyClick = () => {
    if (drag.current.endingClick) return;
    store.setResults((current) => ({ ...current, selectedGroupId: null, focusedPath: null }));
    setSelection((current) => ({ ...current, paths: new Set() }));
  };

  // Escape over the table: no file focused, no row selected.
  const clearFocus = () => {
    store.setResults((current) => ({ ...current, focusedPath: null }));
    setSelection((current) => ({ ...current, paths: new Set() }));
  };

  const focusAlone = (path: string) => {
    const group = groups.find((entry) => entry.files.some((file) => file.path === path));
    if (group !== undefined) selectAlone(group, path);
  };

  const selectAllVisible = () =>
    setSelection((current) => ({ ...current, paths: new Set(table.order.map((file) => file.path)) }));

  // The arrow keys: the next or previous visible file, extending the selection with Shift.
  const moveFocus = (step: 1 | -1, extend: boolean) => {
    const { order, rows } = table;
    const { orderOf, rowOf } = indexOf(table);
    if (order.length === 0) return;
    const last = order.length - 1;
    const at = results.focusedPath === null ? undefined : orderOf.get(results.focusedPath);
    let target: number;
    if (at !== undefined) target = Math.min(last, Math.max(0, at + step));
    else {
      // The first visible file of a group after the current one.
      const current = processed.findIndex((group) => group.id === results.selectedGroupId);
      let later = -1;
      for (let i = current + 1; i < processed.length && later < 0; i += 1) {
        const first = processed[i].files.map((file) => orderOf.get(file.path)).filter((index) => index !== undefined);
        if (first.length > 0) later = Math.min(...first);
      }
      if (step > 0) target = later >= 0 ? later : last;
      else target = later < 0 ? last : Math.max(0, later - 1);
    }
    const path = order[target].path;
    const row = rowOf.get(path);
    if (row !== undefined) focusFile(rows[row].group, path);
    setSelection((current) => {
      if (!extend) return { paths: new Set([path]), lastClicked: path, anchor: path };
      const anchor = current.anchor ?? order[Math.min(last, Math.max(0, target - step))].path;
      return { paths: new Set(visibleRange(order, anchor, path) ?? [path]), lastClicked: path, anchor };
    });
    if (row !== undefined) view.setScrollTarget({ index: row });
  };

  return {
    menu,
    setMenu,
    closeMenu,
    handlers: { onGroupClick, onFileMouseDown, onFileMouseEnter, onFileClick, onFileDoubleClick, onFileContextMenu },
    onEmptyClick,
    clearFocus,
    focusAlone,
    selectAllVisible,
    moveFocus,
  };
}
