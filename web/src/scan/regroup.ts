// Carrying the results state over to the groups of a regroup: pins follow their file, marks stay
// on files still present, the selection and focus stay when they still exist.
import type { DuplicateGroup } from '../bridge/contract';

export interface ResultsState {
  groups: DuplicateGroup[];
  marks: Set<string>;
  // Group id -> the pinned file's path.
  pins: Map<number, string>;
  selectedGroupId: number | null;
  focusedPath: string | null;
}

export function focusFileOf(group: DuplicateGroup | undefined): string | null {
  return group?.files[0]?.path ?? null;
}

export function applyRegroup(state: ResultsState, groups: DuplicateGroup[]): ResultsState {
  const present = new Set(groups.flatMap((group) => group.files.map((file) => file.path)));
  const pins = new Map<number, string>();
  for (const path of state.pins.values()) {
    const holder = groups.find((group) => group.files.some((file) => file.path === path));
    if (holder) pins.set(holder.id, path);
  }
  const marks = new Set([...state.marks].filter((path) => present.has(path)));
  if (groups.length === 0) return { groups, marks, pins, selectedGroupId: null, focusedPath: null };
  const selected = groups.some((group) => group.id === state.selectedGroupId) ? state.selectedGroupId : groups[0].id;
  const focusedPath =
    state.focusedPath !== null && present.has(state.focusedPath) ? state.focusedPath : focusFileOf(groups[0]);
  return { groups, marks, pins, selectedGroupId: selected, focusedPath };
}
