// The file each group proposes to keep: the strategy's first key, then quality, size, codec,
// age and name rules, each step keeping every file that ties. Marks never take part.
import type { DuplicateGroup, GroupFile } from '../bridge/contract';
import { baseName, fileKindOfPath } from '../format';
import type { ScanMode } from '../scan/scanSettings';
import { readSetting, writeSetting } from '../settings';
import { isReferenceFile, type ScanRoots } from './reference';

export type KeepStrategy = 'balanced' | 'size' | 'resolution' | 'date';

export const kKeepStrategies: KeepStrategy[] = ['balanced', 'size', 'resolution', 'date'];

// Dictionary keys of the strategy menu.
export const kStrategyLabelKeys: Record<KeepStrategy, string> = {
  balanced: 'strategyBalanced',
  size: 'strategySize',
  resolution: 'strategyResolution',
  date: 'strategyDate',
};

export function parseKeepStrategy(text: string | null): KeepStrategy {
  return kKeepStrategies.includes(text as KeepStrategy) ? (text as KeepStrategy) : 'balanced';
}

export function loadKeepStrategy(): KeepStrategy {
  return parseKeepStrategy(readSetting('nx_auto_strategy'));
}

export function saveKeepStrategy(strategy: KeepStrategy): void {
  writeSetting('nx_auto_strategy', strategy);
}

// Width x height of a resolution text; 0 when either part is missing or not positive.
export function pixelCount(resolution: string | null | undefined): number {
  const match = /^\s*(\d+(?:\.\d+)?)\s*x\s*(\d+(?:\.\d+)?)\s*$/i.exec(resolution ?? '');
  if (!match) return 0;
  const width = Number(match[1]);
  const height = Number(match[2]);
  return width > 0 && height > 0 ? width * height : 0;
}

export function codecRank(codec: string | null | undefined): number {
  const text = (codec ?? '').toLowerCase();
  if (['hevc', 'h265', 'h.265', 'av1'].includes(text)) return 5;
  if (text === 'vp9') return 4;
  if (['h264', 'h.264', 'avc'].includes(text)) return 3;
  if (text.startsWith('mpeg')) return 2;
  if (['vp8', 'wmv', 'flv1'].includes(text)) return 1;
  return 0;
}

// Word edges are letters and digits only, so "x_kopie" and "photo_copy" count as whole words.
const kCopyPatterns: RegExp[] = [
  /\(\d+\)/u,
  /[ _-]copy(?![\p{L}\p{N}])/iu,
  /(?<![\p{L}\p{N}])copy of(?![\p{L}\p{N}])/iu,
  /(?<![\p{L}\p{N}])(?:kopie|copia|copie)(?![\p{L}\p{N}])/iu,
  /копия|副本/iu,
];

export function looksLikeCopy(name: string): boolean {
  return kCopyPatterns.some((pattern) => pattern.test(name));
}

// A record's number, 0 when it is missing or not finite.
export function orZero(value: number | null | undefined): number {
  return typeof value === 'number' && isFinite(value) ? value : 0;
}

// The files that reach the best value of `key`.
function keepBest(files: GroupFile[], key: (file: GroupFile) => number): GroupFile[] {
  let best = -Infinity;
  for (const file of files) best = Math.max(best, key(file));
  return files.filter((file) => key(file) === best);
}

export function pickBestFile(files: readonly GroupFile[], strategy: KeepStrategy): GroupFile | null {
  if (files.length === 0) return null;
  let left = [...files];
  if (strategy === 'size') left = keepBest(left, (file) => orZero(file.size));
  else if (strategy === 'date') left = keepBest(left, (file) => orZero(file.mtime));
  else left = keepBest(left, (file) => pixelCount(file.resolution));

  const sharpnessCounts = left.every(
    (file) => orZero(file.sharpness) > 0 && pixelCount(file.resolution) > 0 && fileKindOfPath(file.path) === 'photo',
  );
  if (strategy === 'balanced' && sharpnessCounts) {
    const sharpest = Math.max(...left.map((file) => orZero(file.sharpness)));
    left = left.filter((file) => orZero(file.sharpness) * 2 >= sharpest);
  }

  const largest = Math.max(...left.map((file) => orZero(file.size)));
  left = left.filter((file) => orZero(file.size) >= 0.8 * largest);
  left = keepBest(left, (file) => codecRank(file.codec));
  left = keepBest(left, (file) => orZero(file.size));
  if (strategy !== 'date') left = keepBest(left, (file) => -orZero(file.mtime));

  const originals = left.filter((file) => !looksLikeCopy(baseName(file.path)));
  if (originals.length > 0) left = originals;
  left.sort((a, b) => baseName(a.path).length - baseName(b.path).length || a.path.localeCompare(b.path));
  return left[0];
}

export interface KeepContext {
  strategy: KeepStrategy;
  mode: ScanMode;
  roots: ScanRoots;
  // Group id -> the path the user pinned as the file to keep.
  pins: ReadonlyMap<number, string>;
}

export function getBestFile(group: DuplicateGroup, context: KeepContext): GroupFile | null {
  if (group.files.length === 0) return null;
  const pinned = context.pins.get(group.id);
  const pinnedFile = pinned === undefined ? undefined : group.files.find((file) => file.path === pinned);
  if (pinnedFile) return pinnedFile;
  let candidates = group.files;
  if (context.mode === 'dual') {
    const reference = group.files.filter((file) => isReferenceFile(file.path, context.roots));
    if (reference.length > 0) candidates = reference;
  }
  return pickBestFile(candidates, context.strategy) ?? group.files[0];
}

// Group id -> keep-best path, computed once per change of groups, pins, mode, roots or strategy.
export function bestPathsOf(groups: readonly DuplicateGroup[], context: KeepContext): Map<number, string> {
  const best = new Map<number, string>();
  for (const group of groups) {
    const file = getBestFile(group, context);
    if (file) best.set(group.id, file.path);
  }
  return best;
}
