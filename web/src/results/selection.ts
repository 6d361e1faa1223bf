// The results state after a regroup, with the keep-best file as the focus of a newly selected
// group; the selection follows the group holding the focused file.
import type { DuplicateGroup } from '../bridge/contract';
import { applyRegroup, type ResultsState } from '../scan/regroup';
import { getBestFile, type KeepContext } from './keepBest';

export { groupHolding } from '../scan/regroup';

export function regroupResults(
  state: ResultsState,
  groups: DuplicateGroup[],
  keep: Omit<KeepContext, 'pins'>,
): ResultsState {
  return applyRegroup(state, groups, (group, pins) => getBestFile(group, { ...keep, pins })?.path ?? null);
}

// The rows selected together, kept only where their files are still present.
export function keepPresentPaths(paths: Iterable<string>, groups: readonly DuplicateGroup[]): Set<string> {
  const present = new Set<string>();
  for (const group of groups) for (const file of group.files) present.add(file.path);
  return new Set([...paths].filter((path) => present.has(path)));
}
