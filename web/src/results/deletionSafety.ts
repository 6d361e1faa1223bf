// What stands between the marks and a deletion: the refusal of full groups, the "big" rule with
// its typed count, the confirmation message; and the groups after a file operation answered.
import type { DuplicateGroup } from '../bridge/contract';
import { baseName, formatBytes } from '../format';
import { fill, type Dictionary } from '../i18n/language';
import { fillCount } from '../i18n/plural';
import type { ResultsState } from '../scan/regroup';
import { getBestFile, type KeepContext } from './keepBest';
import type { Marks } from './marks';
import type { CanDelete } from './reference';

export interface DeletionSafety {
  // Non-empty groups every file of which is in the list.
  fullGroups: number;
  // The larger of the scanned files and the files in all groups.
  librarySize: number;
  // The list's share of the library, rounded to a whole percent.
  percent: number;
  big: boolean;
}

export const kBigDeletionCount = 100;
export const kBigDeletionPercent = 20;

export function deletionSafety(
  paths: readonly string[],
  groups: readonly DuplicateGroup[],
  scannedFilesCount: number | null,
): DeletionSafety {
  const listed = new Set(paths);
  let fullGroups = 0;
  let filesInGroups = 0;
  for (const group of groups) {
    filesInGroups += group.files.length;
    if (group.files.length > 0 && group.files.every((file) => listed.has(file.path))) fullGroups += 1;
  }
  const librarySize = Math.max(scannedFilesCount ?? 0, filesInGroups);
  const percent = librarySize === 0 ? 0 : Math.round((paths.length / librarySize) * 100);
  const big = paths.length >= kBigDeletionCount || percent >= kBigDeletionPercent;
  return { fullGroups, librarySize, percent, big };
}

// The marked paths an action works on: the deletable ones, in marking order.
export function deletablePaths(marks: Marks, canDelete: CanDelete): string[] {
  return [...marks].filter((path) => canDelete(path));
}

// Which sentence a confirmation starts with: moving to the Trash or deleting permanently.
export type DeletionKind = 'delete' | 'permanent';

export type DeletionCheck =
  | { ok: false; error: string }
  // requiredCount: the number the user must type before a permanent deletion, when big.
  | { ok: true; message: string; requiredCount: number | null };

export function sizeOfPaths(paths: readonly string[], groups: readonly DuplicateGroup[]): number {
  const sizes = new Map<string, number>();
  for (const group of groups) for (const file of group.files) sizes.set(file.path, file.size);
  return paths.reduce((total, path) => total + (sizes.get(path) ?? 0), 0);
}

export function namesLine(paths: readonly string[]): string {
  const names = paths.slice(0, 3).map(baseName).join(', ');
  return paths.length > 3 ? `${names} … +${paths.length - 3}` : names;
}

export function checkDeletion(
  kind: DeletionKind,
  paths: readonly string[],
  groups: readonly DuplicateGroup[],
  scannedFilesCount: number | null,
  dictionary: Dictionary,
): DeletionCheck {
  const safety = deletionSafety(paths, groups, scannedFilesCount);
  if (safety.fullGroups > 0) return { ok: false, error: fill(dictionary.errAllMarked, { n: safety.fullGroups }) };
  const count = paths.length;
  const sentence = safety.big
    ? fillCount(dictionary, 'confirmDeleteBig', count, { pct: safety.percent })
    : fillCount(dictionary, kind === 'permanent' ? 'confirmDeleteHard' : 'confirmDelete', count);
  const message = `${sentence}\n\n${namesLine(paths)}\n${formatBytes(sizeOfPaths(paths, groups))}`;
  return { ok: true, message, requiredCount: safety.big ? count : null };
}

// "{count}: {first failure}" for the failure toasts.
export function failureSummary(failed: readonly string[]): string {
  return `${failed.length}: ${failed[0] ?? ''}`;
}

export interface FileOpOutcome {
  results: ResultsState;
  // Every group was resolved: the "No duplicates left" state.
  allResolved: boolean;
}

// The groups after a file operation: processed paths gone, groups under two files dropped, marks
// and focus cleared, the first group selected with its keep-best file focused. Null when nothing
// was processed: then nothing changes and the marks stay.
export function applyFileOpResult(
  state: ResultsState,
  processed: readonly string[],
  keep: Omit<KeepContext, 'pins'>,
): FileOpOutcome | null {
  if (processed.length === 0) return null;
  const gone = new Set(processed);
  const groups = state.groups
    .map((group) => ({ ...group, files: group.files.filter((file) => !gone.has(file.path)) }))
    .filter((group) => group.files.length >= 2);
  const pins = new Map<number, string>();
  for (const group of groups) {
    const pinned = state.pins.get(group.id);
    if (pinned !== undefined && group.files.some((file) => file.path === pinned)) pins.set(group.id, pinned);
  }
  const marks = new Set<string>();
  if (groups.length === 0)
    return { results: { groups, marks, pins, selectedGroupId: null, focusedPath: null }, allResolved: true };
  const first = groups[0];
  const focusedPath = getBestFile(first, { ...keep, pins })?.path ?? null;
  return { results: { groups, marks, pins, selectedGroupId: first.id, focusedPath }, allResolved: false };
}
