// The window's keys: one handler, the layers from the top down (context menu, help, confirmation,
// help and appearance dialogs, compare view, text fields, the table); the first rule that applies
// wins and stops the key.
import { isPressable, isTextField } from '../focusTargets';

// The open layers of this moment, and how each closes.
export interface KeyLayers {
  menuOpen: boolean;
  closeMenu: () => void;
  toggleHelp: () => void;
  // The open confirmation's Escape answer, or null without one.
  dismissConfirm: (() => void) | null;
  helpOpen: boolean;
  closeHelp: () => void;
  appearanceOpen: boolean;
  closeAppearance: () => void;
  compareOpen: boolean;
  closeCompare: () => void;
  comparePage: (step: 1 | -1) => void;
  compareTogglePlaying: () => void;
}

// What the keys do over the table.
export interface TableKeys {
  moveFocus: (step: 1 | -1, extend: boolean) => void;
  // The current group's id, and whether it is open.
  currentGroup: () => { id: number; open: boolean } | null;
  setExpanded: (id: number, open: boolean) => void;
  clearFocus: () => void;
  selectAllVisible: () => void;
  autoSelectAll: () => void;
  clearMarks: () => void;
  focusSearch: () => void;
  moveMarked: () => void;
  toggleSidebar: () => void;
  openCompare: () => void;
  deleteMarked: (permanentOnly: boolean) => void;
  toggleMarksOfSelection: () => void;
}

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  preventDefault: () => void;
  stopPropagation: () => void;
}

// Ctrl (or Cmd) with a letter over the table.
function letterAction(letter: string, shift: boolean, table: TableKeys): (() => void) | null {
  switch (letter) {
    case 'a':
      return shift ? table.autoSelectAll : table.selectAllVisible;
    case 'd':
      return table.clearMarks;
    case 'f':
      return table.focusSearch;
    case 'o':
      return table.moveMarked;
    case 'b':
      return table.toggleSidebar;
    case 'p':
      return table.openCompare;
    default:
      return null;
  }
}

// The action a key takes, or null when it is left to the page; `focused` is the element with focus.
export function keyAction(
  event: KeyPress,
  layers: KeyLayers,
  table: TableKeys,
  focused: Element | null,
): (() => void) | null {
  const key = event.key;
  if (layers.menuOpen) return key === 'Escape' ? layers.closeMenu : null;
  if (key === 'F1') return layers.toggleHelp;
  if (layers.dismissConfirm !== null) return key === 'Escape' ? layers.dismissConfirm : null;
  // The help and the appearance dialog lie above the compare view: Escape closes them first.
  if (key === 'Escape' && layers.helpOpen) return layers.closeHelp;
  if (key === 'Escape' && layers.appearanceOpen) return layers.closeAppearance;
  if (layers.helpOpen || layers.appearanceOpen) return null;
  if (layers.compareOpen) {
    if (key === 'Escape') return layers.closeCompare;
    if (key === 'ArrowLeft' || key === 'ArrowRight') return () => layers.comparePage(key === 'ArrowLeft' ? -1 : 1);
    if (key === ' ' && !isPressable(focused)) return layers.compareTogglePlaying;
    return null;
  }
  if (isTextField(focused)) return null;
  if (key === 'ArrowDown' || key === 'ArrowUp') {
    const extend = event.shiftKey;
    return () => table.moveFocus(key === 'ArrowDown' ? 1 : -1, extend);
  }
  if (key === 'ArrowLeft' || key === 'ArrowRight') {
    const group = table.currentGroup();
    if (group === null) return null;
    return () => {
      if (key === 'ArrowLeft' && group.open) table.setExpanded(group.id, false);
      if (key === 'ArrowRight' && !group.open) table.setExpanded(group.id, true);
    };
  }
  if (key === 'Escape') return table.clearFocus;
  if (event.ctrlKey || event.metaKey) return letterAction(key.toLowerCase(), event.shiftKey, table);
  if (key === 'Backspace' || key === 'Delete') {
    const permanentOnly = event.shiftKey;
    return () => table.deleteMarked(permanentOnly);
  }
  if ((key === ' ' || key === 'Enter') && !isPressable(focused)) return table.toggleMarksOfSelection;
  return null;
}

// Runs the key's action after stopping the key, so no handler below sees it.
export function handleKey(event: KeyPress, layers: KeyLayers, table: TableKeys, focused: Element | null): void {
  const action = keyAction(event, layers, table, focused);
  if (action === null) return;
  event.preventDefault();
  event.stopPropagation();
  action();
}
