// Which files a two-folder scan protects: the reference side (folder A and its extras) as it was
// when the shown groups were scanned. The roots are frozen when a scan succeeds and travel with
// the results snapshot, so editing the folder fields afterwards cannot unprotect a file.
import type { FolderSet, ScanMode } from '../scan/scanSettings';

export interface ScanRoots {
  // Folder A and its extra reference folders, empty entries left out.
  reference: string[];
  // Folder B and its extra inbox folders, empty entries left out.
  inbox: string[];
}

export const kNoRoots: ScanRoots = { reference: [], inbox: [] };

export function scanRootsOf(folders: FolderSet): ScanRoots {
  return {
    reference: [folders.a, ...folders.aExtra].filter((path) => path !== ''),
    inbox: [folders.b, ...folders.bExtra].filter((path) => path !== ''),
  };
}

// The path equals the folder or lies below it; one trailing separator of the folder is ignored.
export function isInsideFolder(path: string, folder: string): boolean {
  if (folder === '') return false;
  const base = folder.endsWith('/') || folder.endsWith('\\') ? folder.slice(0, -1) : folder;
  return path === base || path.startsWith(`${base}/`) || path.startsWith(`${base}\\`);
}

// Index of the first folder holding the path, -1 when none does.
export function folderIndexOf(path: string, folders: readonly string[]): number {
  return folders.findIndex((folder) => isInsideFolder(path, folder));
}

export function isReferenceFile(path: string, roots: ScanRoots): boolean {
  return folderIndexOf(path, roots.reference) >= 0;
}

export type CanDelete = (path: string) => boolean;

// Only two-folder mode protects anything; its reference files can never be marked or deleted.
export function deletablePredicate(mode: ScanMode, roots: ScanRoots): CanDelete {
  if (mode !== 'dual' || roots.reference.length === 0) return () => true;
  return (path) => !isReferenceFile(path, roots);
}

export interface FolderBadge {
  className: 'ref' | 'inbox';
  label: string;
  // The folder the file lies in, '' when it lies in none of the inbox folders.
  hint: string;
}

// The badge of a file in two-folder mode; the labels come from the dictionary.
export function folderBadge(path: string, roots: ScanRoots, labels: { ref: string; inbox: string }): FolderBadge {
  const ref = folderIndexOf(path, roots.reference);
  if (ref >= 0) {
    const label = roots.reference.length > 1 ? `${labels.ref} ${ref + 1}` : labels.ref;
    return { className: 'ref', label, hint: roots.reference[ref] };
  }
  const inbox = folderIndexOf(path, roots.inbox);
  const numbered = roots.inbox.length > 1 && inbox >= 0;
  return {
    className: 'inbox',
    label: numbered ? `${labels.inbox} ${inbox + 1}` : labels.inbox,
    hint: inbox >= 0 ? roots.inbox[inbox] : '',
  };
}
