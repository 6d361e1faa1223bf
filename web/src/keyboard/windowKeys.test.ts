import { describe, expect, it } from 'vitest';
import { handleKey, type KeyLayers, type TableKeys } from './windowKeys';

type Open = Partial<Pick<KeyLayers, 'menuOpen' | 'helpOpen' | 'appearanceOpen' | 'compareOpen'>> & {
  confirm?: boolean;
  group?: { id: number; open: boolean } | null;
};

// Presses a key over a page with the given layers open; returns what ran and whether the key stopped.
function press(key: string, open: Open = {}, mods: { ctrl?: boolean; shift?: boolean } = {}, focused?: Element) {
  const calls: string[] = [];
  const call =
    (name: string) =>
    (...args: unknown[]) => {
      calls.push(args.length > 0 ? `${name}(${args.join(',')})` : name);
    };
  const layers: KeyLayers = {
    menuOpen: open.menuOpen ?? false,
    closeMenu: call('closeMenu'),
    toggleHelp: call('toggleHelp'),
    dismissConfirm: open.confirm ? call('dismissConfirm') : null,
    helpOpen: open.helpOpen ?? false,
    closeHelp: call('closeHelp'),
    appearanceOpen: open.appearanceOpen ?? false,
    closeAppearance: call('closeAppearance'),
    compareOpen: open.compareOpen ?? false,
    closeCompare: call('closeCompare'),
    comparePage: call('comparePage'),
    compareTogglePlaying: call('compareTogglePlaying'),
  };
  const table: TableKeys = {
    moveFocus: call('moveFocus'),
    currentGroup: () => (open.group === undefined ? { id: 7, open: true } : open.group),
    setExpanded: call('setExpanded'),
    clearFocus: call('clearFocus'),
    selectAllVisible: call('selectAllVisible'),
    autoSelectAll: call('autoSelectAll'),
    clearMarks: call('clearMarks'),
    focusSearch: call('focusSearch'),
    moveMarked: call('moveMarked'),
    toggleSidebar: call('toggleSidebar'),
    openCompare: call('openCompare'),
    deleteMarked: call('deleteMarked'),
    toggleMarksOfSelection: call('toggleMarksOfSelection'),
  };
  let stopped = false;
  const event = {
    key,
    ctrlKey: mods.ctrl ?? false,
    metaKey: false,
    shiftKey: mods.shift ?? false,
    preventDefault: () => {
      stopped = true;
    },
    stopPropagation: () => {},
  };
  handleKey(event, layers, table, focused ?? null);
  return { calls: calls.join(' '), stopped };
}

describe('window keys', () => {
  const button = document.createElement('button');
  const field = document.createElement('input');
  it.each([
    // The context menu takes every key; only Escape does something.
    ['Escape', { menuOpen: true }, {}, undefined, 'closeMenu'],
    ['F1', { menuOpen: true }, {}, undefined, ''],
    ['F1', {}, {}, undefined, 'toggleHelp'],
    ['F1', { confirm: true }, {}, undefined, 'toggleHelp'],
    ['Escape', { confirm: true, helpOpen: true }, {}, undefined, 'dismissConfirm'],
    ['Delete', { confirm: true }, {}, undefined, ''],
    // Help and appearance lie above the compare view.
    ['Escape', { helpOpen: true, compareOpen: true }, {}, undefined, 'closeHelp'],
    ['Escape', { appearanceOpen: true, compareOpen: true }, {}, undefined, 'closeAppearance'],
    ['ArrowDown', { helpOpen: true }, {}, undefined, ''],
    ['Escape', { compareOpen: true }, {}, undefined, 'closeCompare'],
    ['ArrowLeft', { compareOpen: true }, {}, undefined, 'comparePage(-1)'],
    ['ArrowRight', { compareOpen: true }, {}, undefined, 'comparePage(1)'],
    [' ', { compareOpen: true }, {}, undefined, 'compareTogglePlaying'],
    [' ', { compareOpen: true }, {}, button, ''],
    ['ArrowDown', { compareOpen: true }, {}, undefined, ''],
    // A text field keeps its keys.
    ['ArrowDown', {}, {}, field, ''],
    ['a', {}, { ctrl: true }, field, ''],
    ['ArrowDown', {}, {}, undefined, 'moveFocus(1,false)'],
    ['ArrowUp', {}, { shift: true }, undefined, 'moveFocus(-1,true)'],
    ['ArrowLeft', {}, {}, undefined, 'setExpanded(7,false)'],
    // Over a current group the arrow is the table's, even when the group is already so.
    ['ArrowLeft', { group: { id: 7, open: false } }, {}, undefined, '(stopped)'],
    ['ArrowRight', { group: { id: 7, open: false } }, {}, undefined, 'setExpanded(7,true)'],
    ['ArrowRight', { group: null }, {}, undefined, ''],
    ['Escape', {}, {}, undefined, 'clearFocus'],
    ['a', {}, { ctrl: true }, undefined, 'selectAllVisible'],
    ['A', {}, { ctrl: true, shift: true }, undefined, 'autoSelectAll'],
    ['d', {}, { ctrl: true }, undefined, 'clearMarks'],
    ['f', {}, { ctrl: true }, undefined, 'focusSearch'],
    ['o', {}, { ctrl: true }, undefined, 'moveMarked'],
    ['b', {}, { ctrl: true }, undefined, 'toggleSidebar'],
    ['p', {}, { ctrl: true }, undefined, 'openCompare'],
    ['Delete', {}, { ctrl: true }, undefined, ''],
    ['Delete', {}, {}, undefined, 'deleteMarked(false)'],
    ['Backspace', {}, { shift: true }, undefined, 'deleteMarked(true)'],
    [' ', {}, {}, undefined, 'toggleMarksOfSelection'],
    ['Enter', {}, {}, undefined, 'toggleMarksOfSelection'],
    ['Enter', {}, {}, button, ''],
    ['x', {}, {}, undefined, ''],
  ] as [string, Open, { ctrl?: boolean; shift?: boolean }, Element | undefined, string][])(
    '%s over %o %o',
    (key, open, mods, focused, expected) => {
      const { calls, stopped } = press(key, open, mods, focused);
      expect(calls).toBe(expected === '(stopped)' ? '' : expected);
      expect(stopped).toBe(expected !== '');
    },
  );
});
