// What the inspector shows: the selected files in the order of the groups and of their files as
// received, at most 16; otherwise the focused file alone.
import type { DuplicateGroup, GroupFile } from '../bridge/contract';

export const kPreviewLimit = 16;

export function previewFilesOf(
  groups: readonly DuplicateGroup[],
  selected: ReadonlySet<string>,
  focusedPath: string | null,
): GroupFile[] {
  const files: GroupFile[] = [];
  if (selected.size > 1) {
    for (const group of groups)
      for (const file of group.files) {
        if (files.length >= kPreviewLimit) return files;
        if (selected.has(file.path)) files.push(file);
      }
    return files;
  }
  if (focusedPath === null) return files;
  for (const group of groups) {
    const file = group.files.find((entry) => entry.path === focusedPath);
    if (file !== undefined) return [file];
  }
  return files;
}
