// Carrying the results state over to the groups of a regroup: pins follow their file, marks stay
// on files still present, the focus stays on its file when present. Group ids are positions
// within one grouping, so the selected group is the one now holding the focused file.
import type { DuplicateGroup } from '../bridge/contract';

export interface ResultsState {
  groups: DuplicateGroup[];
  marks: Set<string>;
  // Group id -> the pinned file's path.
  pins: Map<number, string>;
  selectedGroupId: number | null;
  focusedPath: string | null;
}

// The file a newly selected group focuses, given the pins of the new groups.
export type FocusFileOf = (group: DuplicateGroup, pins: ReadonlyMap<number, string>) => string | null;

export function groupHolding(groups: readonly DuplicateGroup[], path: string | null): DuplicateGroup | undefined {
  if (path === null) return undefined;
  return groups.find((group) => group.files.some((file) => file.path === path));
}

export function applyRegroup(state: ResultsState, groups: DuplicateGroup[], focusOf: FocusFileOf): ResultsState {
  const present = new Set(groups.flatMap((group) => group.files.map((file) => file.path)));
  const pins = new Map<number, string>();
  for (const path of state.pins.values()) {
    const holder = groupHolding(groups, path);
    if (holder) pins.set(holder.id, path);
  }
  const marks = new Set([...state.marks].filter((path) => present.has(path)));
  if (groups.length === 0) return { groups, marks, pins, selectedGroupId: null, focusedPath: null };
  const holder = groupHolding(groups, state.focusedPath);
  if (holder) return { groups, marks, pins, selectedGroupId: holder.id, focusedPath: state.focusedPath };
  return { groups, marks, pins, selectedGroupId: groups[0].id, focusedPath: focusOf(groups[0], pins) };
}
