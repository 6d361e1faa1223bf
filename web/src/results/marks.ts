// Every way the marks change, as functions from the old marks to new ones. A file the scan's
// reference side protects is never marked by any of them.
import type { DuplicateGroup } from '../bridge/contract';
import { groupKindOfPath, type GroupKind } from '../format';
import type { CanDelete } from './reference';

export type Marks = ReadonlySet<string>;
export type Pins = ReadonlyMap<number, string>;

// Checkbox, double click, context menu.
export function toggleMark(marks: Marks, path: string, canDelete: CanDelete): Set<string> {
  const next = new Set(marks);
  if (!canDelete(path)) return next;
  if (next.has(path)) next.delete(path);
  else next.add(path);
  return next;
}

// Space or Enter on a selection: all marked become unmarked, otherwise all become marked.
export function toggleMarks(
  marks: Marks,
  groups: readonly DuplicateGroup[],
  paths: Iterable<string>,
  canDelete: CanDelete,
): Set<string> {
  const wanted = new Set(paths);
  const targets: string[] = [];
  for (const group of groups)
    for (const file of group.files) if (wanted.has(file.path) && canDelete(file.path)) targets.push(file.path);
  const next = new Set(marks);
  if (targets.length === 0) return next;
  const allMarked = targets.every((path) => marks.has(path));
  for (const path of targets) {
    if (allMarked) next.delete(path);
    else next.add(path);
  }
  return next;
}

// "Mark for deletion".
export function markFile(marks: Marks, path: string, canDelete: CanDelete): Set<string> {
  const next = new Set(marks);
  if (canDelete(path)) next.add(path);
  return next;
}

export function clearMarks(): Set<string> {
  return new Set();
}

// Within the group: every deletable file but the keep-best one marked, the rest unmarked.
export function autoSelectGroup(
  marks: Marks,
  group: DuplicateGroup,
  bestPath: string | null,
  canDelete: CanDelete,
): Set<string> {
  const next = new Set(marks);
  for (const file of group.files) {
    if (file.path !== bestPath && canDelete(file.path)) next.add(file.path);
    else next.delete(file.path);
  }
  return next;
}

// The marks become exactly the union of every group's auto-selection; earlier marks go.
export function autoSelectAll(
  groups: readonly DuplicateGroup[],
  bestPaths: ReadonlyMap<number, string>,
  canDelete: CanDelete,
): Set<string> {
  const next = new Set<string>();
  for (const group of groups) {
    const best = bestPaths.get(group.id) ?? null;
    for (const file of group.files) if (file.path !== best && canDelete(file.path)) next.add(file.path);
  }
  return next;
}

// The compare view's "Auto-select": a group with any mark is cleared, otherwise auto-selected.
export function autoSelectCurrentGroup(
  marks: Marks,
  group: DuplicateGroup,
  bestPath: string | null,
  canDelete: CanDelete,
): Set<string> {
  if (!group.files.some((file) => marks.has(file.path))) return autoSelectGroup(marks, group, bestPath, canDelete);
  const next = new Set(marks);
  for (const file of group.files) next.delete(file.path);
  return next;
}

// "Set as reference": the pinned file becomes the group's keep-best file and the group is
// auto-selected around it. A path outside the group changes nothing.
export function pinFile(
  pins: Pins,
  marks: Marks,
  group: DuplicateGroup,
  path: string,
  canDelete: CanDelete,
): { pins: Map<number, string>; marks: Set<string> } {
  if (!group.files.some((file) => file.path === path)) return { pins: new Map(pins), marks: new Set(marks) };
  const nextPins = new Map(pins);
  nextPins.set(group.id, path);
  return { pins: nextPins, marks: autoSelectGroup(marks, group, path, canDelete) };
}

export function markedSizeOfGroup(group: DuplicateGroup, marks: Marks): number {
  let total = 0;
  for (const file of group.files) if (marks.has(file.path)) total += file.size;
  return total;
}

export function markedTotalSize(groups: readonly DuplicateGroup[], marks: Marks): number {
  let total = 0;
  for (const group of groups) total += markedSizeOfGroup(group, marks);
  return total;
}

export type KindFigures = Record<GroupKind, { size: number; count: number }>;

export const kDistributionKinds: GroupKind[] = ['photo', 'video', 'audio', 'doc', 'others'];

// Dictionary keys of the kinds' names in the distribution box.
export const kKindLabelKeys: Record<GroupKind, string> = {
  photo: 'kindPhotos',
  video: 'kindVideos',
  audio: 'kindAudio',
  doc: 'kindDocs',
  others: 'kindOthers',
};

export function markedByKind(groups: readonly DuplicateGroup[], marks: Marks): KindFigures {
  const figures: KindFigures = {
    photo: { size: 0, count: 0 },
    video: { size: 0, count: 0 },
    audio: { size: 0, count: 0 },
    doc: { size: 0, count: 0 },
    others: { size: 0, count: 0 },
  };
  for (const group of groups)
    for (const file of group.files) {
      if (!marks.has(file.path)) continue;
      const entry = figures[groupKindOfPath(file.path)];
      entry.size += file.size;
      entry.count += 1;
    }
  return figures;
}

// Each kind's share (0..1) of the kinds' total size; a total of 0 counts as 1.
export function kindShares(figures: KindFigures): Record<GroupKind, number> {
  const total = kDistributionKinds.reduce((sum, kind) => sum + figures[kind].size, 0) || 1;
  return {
    photo: figures.photo.size / total,
    video: figures.video.size / total,
    audio: figures.audio.size / total,
    doc: figures.doc.size / total,
    others: figures.others.size / total,
  };
}
