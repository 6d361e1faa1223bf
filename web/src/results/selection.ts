// The results state carried over to the groups of a regroup. Group ids are positions within one
// grouping, so the selection follows the group that now holds the focused file, not the old id.
import type { DuplicateGroup } from '../bridge/contract';
import type { ResultsState } from '../scan/regroup';
import { getBestFile, type KeepContext } from './keepBest';

export function groupHolding(groups: readonly DuplicateGroup[], path: string | null): DuplicateGroup | undefined {
  if (path === null) return undefined;
  return groups.find((group) => group.files.some((file) => file.path === path));
}

// Pins move to the group holding their file (dropped when it is gone), marks stay on files still
// present; the focus stays on its file when present, else the first group's keep-best file.
export function regroupResults(
  state: ResultsState,
  groups: DuplicateGroup[],
  keep: Omit<KeepContext, 'pins'>,
): ResultsState {
  const present = new Set<string>();
  for (const group of groups) for (const file of group.files) present.add(file.path);
  const pins = new Map<number, string>();
  for (const path of state.pins.values()) {
    const holder = groupHolding(groups, path);
    if (holder) pins.set(holder.id, path);
  }
  const marks = new Set([...state.marks].filter((path) => present.has(path)));
  if (groups.length === 0) return { groups, marks, pins, selectedGroupId: null, focusedPath: null };
  const holder = groupHolding(groups, state.focusedPath);
  if (holder) return { groups, marks, pins, selectedGroupId: holder.id, focusedPath: state.focusedPath };
  const first = groups[0];
  return {
    groups,
    marks,
    pins,
    selectedGroupId: first.id,
    focusedPath: getBestFile(first, { ...keep, pins })?.path ?? null,
  };
}

// The rows selected together, kept only where their files are still present.
export function keepPresentPaths(paths: Iterable<string>, groups: readonly DuplicateGroup[]): Set<string> {
  const present = new Set<string>();
  for (const group of groups) for (const file of group.files) present.add(file.path);
  return new Set([...paths].filter((path) => present.has(path)));
}
