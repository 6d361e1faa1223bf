// Folder rules of the scan panel: the overlap refusal, the drop rules and the picker merges.
import type { FolderSet, ScanMode } from './scanSettings';

function withoutTrailingSeparator(path: string): string {
  return path.length > 1 && (path.endsWith('/') || path.endsWith('\\')) ? path.slice(0, -1) : path;
}

function inside(path: string, folder: string): boolean {
  const base = withoutTrailingSeparator(folder);
  return path.startsWith(`${base}/`) || path.startsWith(`${base}\\`);
}

// The folders of a set in the order the overlap check reads them, empty entries left out.
export function folderList(set: FolderSet): string[] {
  return [set.a, ...set.aExtra, set.b, ...set.bExtra].filter((path) => path !== '');
}

// The first pair (i < j) of which one canonical path equals or lies inside the other; indices
// into `canonical`.
export function firstOverlap(canonical: readonly string[]): [number, number] | null {
  for (let i = 0; i < canonical.length; i += 1) {
    for (let j = i + 1; j < canonical.length; j += 1) {
      const a = withoutTrailingSeparator(canonical[i]);
      const b = withoutTrailingSeparator(canonical[j]);
      if (a === b || inside(a, b) || inside(b, a)) return [i, j];
    }
  }
  return null;
}

// Single mode's "+": appended unless empty, folder A or already listed.
export function appendExtras(a: string, extra: readonly string[], added: readonly string[]): string[] {
  const result = [...extra];
  for (const path of added) {
    if (path === '' || path === a || result.includes(path)) continue;
    result.push(path);
  }
  return result;
}

// The folder set after a drop of `paths`; dual-mode results still pass the guarded change.
export function applyDrop(mode: ScanMode, set: FolderSet, paths: readonly string[]): FolderSet {
  if (paths.length === 0) return set;
  const [first, ...rest] = paths;
  if (mode === 'single') {
    if (set.a === '') {
      const others: string[] = [];
      for (const path of rest) if (path !== first && !others.includes(path)) others.push(path);
      return { ...set, a: first, extra: others };
    }
    return { ...set, extra: appendExtras(set.a, set.extra, paths) };
  }
  if (set.a === '') {
    if (paths.length === 1) return { ...set, a: first, aExtra: [] };
    return { ...set, a: first, aExtra: [], b: paths[1], bExtra: paths.slice(2) };
  }
  if (set.b === '') return { ...set, b: first, bExtra: [...set.bExtra, ...rest] };
  return { ...set, bExtra: [...set.bExtra, ...paths] };
}
