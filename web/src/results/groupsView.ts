// The groups as the table shows them: the search and type filters (a match keeps the whole
// group), the file sort with its stored choice, the visible file order, and the cell rules.
import type { DuplicateGroup, GroupFile } from '../bridge/contract';
import { baseName, formatTime, groupKindOfPath, type GroupKind } from '../format';
import { readSetting, writeSetting } from '../settings';
import { orZero, pixelCount } from './keepBest';

export type TypeFilter = 'all' | GroupKind;
export const kTypeFilters: TypeFilter[] = ['all', 'photo', 'video', 'audio', 'doc', 'others'];

export type SortKey = 'name' | 'format' | 'similarity' | 'size' | 'resolution' | 'time';
export type SortDir = 'asc' | 'desc';
export interface SortState {
  key: SortKey | null;
  dir: SortDir;
}

export const kSortKeys: SortKey[] = ['name', 'format', 'similarity', 'size', 'resolution', 'time'];
export const kDefaultSort: SortState = { key: null, dir: 'desc' };

// A stored value with another key or direction reads as the default.
export function parseSort(text: string | null): SortState {
  try {
    const value: unknown = text === null ? null : JSON.parse(text);
    if (value === null || typeof value !== 'object') return kDefaultSort;
    const { key, dir } = value as { key?: unknown; dir?: unknown };
    const keyOk = key === null || kSortKeys.includes(key as SortKey);
    const dirOk = dir === 'asc' || dir === 'desc';
    return keyOk && dirOk ? { key: key as SortKey | null, dir: dir as SortDir } : kDefaultSort;
  } catch {
    return kDefaultSort;
  }
}

export function loadSort(): SortState {
  return parseSort(readSetting('nx_sort'));
}

export function saveSort(sort: SortState): void {
  writeSetting('nx_sort', JSON.stringify({ key: sort.key, dir: sort.dir }));
}

// A header click: the same key turns the direction round, a new key starts descending.
export function nextSort(current: SortState, key: SortKey): SortState {
  if (current.key === key) return { key, dir: current.dir === 'asc' ? 'desc' : 'asc' };
  return { key, dir: 'desc' };
}

export function sortIndicator(sort: SortState, key: SortKey): string {
  if (sort.key !== key) return '';
  return sort.dir === 'asc' ? ' ▲' : ' ▼';
}

function extensionOf(path: string): string {
  const name = baseName(path);
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function compareFiles(key: SortKey, a: GroupFile, b: GroupFile): number {
  switch (key) {
    case 'name':
      return baseName(a.path).localeCompare(baseName(b.path));
    case 'format':
      return extensionOf(a.path).localeCompare(extensionOf(b.path));
    case 'similarity':
      return orZero(a.similarity) - orZero(b.similarity);
    case 'size':
      return orZero(a.size) - orZero(b.size);
    case 'resolution':
      return pixelCount(a.resolution) - pixelCount(b.resolution);
    case 'time':
      return orZero(a.mtime) - orZero(b.mtime);
  }
}

// A sorted copy of the files; without a key, the native order.
export function sortFiles(files: readonly GroupFile[], sort: SortState): GroupFile[] {
  const key = sort.key;
  if (key === null) return [...files];
  const sign = sort.dir === 'asc' ? 1 : -1;
  return [...files].sort((a, b) => sign * compareFiles(key, a, b));
}

// The groups matching both filters; a group matches when any of its files does, and stays whole.
export function filterGroups(groups: DuplicateGroup[], search: string, type: TypeFilter): DuplicateGroup[] {
  const query = search.trim().toLowerCase();
  if (query === '' && type === 'all') return groups;
  return groups.filter(
    (group) =>
      (query === '' || group.files.some((file) => file.path.toLowerCase().includes(query))) &&
      (type === 'all' || group.files.some((file) => groupKindOfPath(file.path) === type)),
  );
}

// The files in the order the keyboard, shift ranges and drag ranges walk: each shown group that
// is expanded, with its sorted files.
export function visibleFileOrder(
  groups: readonly DuplicateGroup[],
  expanded: ReadonlySet<number>,
  sort: SortState,
): GroupFile[] {
  const order: GroupFile[] = [];
  for (const group of groups) if (expanded.has(group.id)) order.push(...sortFiles(group.files, sort));
  return order;
}

// The paths between two files of the visible order, both included; null when either is not shown.
export function visibleRange(order: readonly GroupFile[], from: string, to: string): string[] | null {
  const start = order.findIndex((file) => file.path === from);
  const end = order.findIndex((file) => file.path === to);
  if (start < 0 || end < 0) return null;
  const [low, high] = start <= end ? [start, end] : [end, start];
  return order.slice(low, high + 1).map((file) => file.path);
}

export type SimilarityClass = 'sim-exact' | 'sim-weak' | '';

export function similarityClass(value: number | null | undefined): SimilarityClass {
  const similarity = orZero(value);
  if (similarity >= 0.995) return 'sim-exact';
  if (similarity < 0.9) return 'sim-weak';
  return '';
}

// The value times 100 with the given decimals and "%"; missing counts as 0.
export function similarityText(value: number | null | undefined, decimals: number): string {
  return `${(orZero(value) * 100).toFixed(decimals)}%`;
}

// A group row's similarity: the smallest of its files'.
export function groupSimilarity(group: DuplicateGroup): number {
  if (group.files.length === 0) return 0;
  return Math.min(...group.files.map((file) => orZero(file.similarity)));
}

// The "Time" cell: the duration as m:ss, "—" when not positive.
export function durationText(duration: number | null | undefined): string {
  const seconds = orZero(duration);
  return seconds > 0 ? formatTime(seconds) : '—';
}

// The "Format" cell: the extension in upper case.
export function formatLabel(path: string): string {
  return extensionOf(path).toUpperCase();
}

// "Duplicates:" of the scan results: files in all groups minus the groups.
export function duplicateCount(groups: readonly DuplicateGroup[]): number {
  return groups.reduce((sum, group) => sum + group.files.length, 0) - groups.length;
}
