// The window's key handler, bound once in the capture phase, reading the page of this moment.
import { useEffect, useRef, type RefObject } from 'react';
import type { CompareKeys } from '../compare/CompareModal';
import type { ConfirmRequest } from '../ConfirmDialog';
import { toggleMarks } from '../results/marks';
import type { GroupsView } from '../results/useGroupsView';
import type { ResultsStore } from '../results/useResultsStore';
import type { useRowSelection } from '../results/useRowSelection';
import type { Panels } from '../usePanels';
import { handleKey, type KeyLayers, type TableKeys } from './windowKeys';

export interface WindowKeysDeps {
  panels: Panels;
  confirmRef: RefObject<ConfirmRequest | null>;
  compareKeys: RefObject<CompareKeys | null>;
  rows: ReturnType<typeof useRowSelection>;
  store: ResultsStore;
  view: GroupsView;
  openCompare: () => void;
  deleteMarked: (permanentOnly: boolean) => void;
  moveMarked: () => void;
}

function layersOf({ panels, confirmRef, compareKeys, rows }: WindowKeysDeps): KeyLayers {
  const request = confirmRef.current;
  return {
    menuOpen: rows.menu !== null,
    closeMenu: () => rows.setMenu(null),
    toggleHelp: () => panels.setHelpOpen((open) => !open),
    dismissConfirm: request === null ? null : () => request.answer(request.type === 'delete' ? null : false),
    helpOpen: panels.helpOpen,
    closeHelp: () => panels.setHelpOpen(false),
    appearanceOpen: panels.appearanceOpen,
    closeAppearance: () => panels.setAppearanceOpen(false),
    compareOpen: panels.compareOpen,
    closeCompare: () => panels.setCompareOpen(false),
    comparePage: (step) => compareKeys.current?.page(step),
    compareTogglePlaying: () => compareKeys.current?.togglePlaying(),
  };
}

function tableKeysOf({ panels, rows, store, view, openCompare, deleteMarked, moveMarked }: WindowKeysDeps): TableKeys {
  const { results, groups, canDelete, selection } = store;
  return {
    moveFocus: rows.moveFocus,
    currentGroup: () => {
      const id = results.selectedGroupId;
      return id === null ? null : { id, open: view.expanded.has(id) };
    },
    setExpanded: view.setExpanded,
    clearFocus: rows.clearFocus,
    selectAllVisible: rows.selectAllVisible,
    autoSelectAll: store.autoSelect,
    clearMarks: () => store.setMarks(() => new Set()),
    focusSearch: view.focusSearch,
    moveMarked,
    toggleSidebar: panels.toggleSidebar,
    openCompare,
    deleteMarked,
    toggleMarksOfSelection: () => {
      const paths =
        selection.paths.size > 0 ? selection.paths : results.focusedPath !== null ? [results.focusedPath] : [];
      store.setMarks((marks) => toggleMarks(marks, groups, paths, canDelete));
    },
  };
}

export function useWindowKeys(deps: WindowKeysDeps): void {
  const latest = useRef(deps);
  latest.current = deps;
  useEffect(() => {
    // Capture: the handler sees keys before the dialogs' own handlers stop them.
    const handler = (event: KeyboardEvent) =>
      handleKey(event, layersOf(latest.current), tableKeysOf(latest.current), document.activeElement);
    window.addEventListener('keydown', handler, true);
    return () => window.removeEventListener('keydown', handler, true);
  }, []);
}
