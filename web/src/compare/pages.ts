// The compare view's pages: two files at a time, the proposed keeper first, or the pinned file
// beside each of the others in turn.
import type { GroupFile } from '../bridge/contract';

export function pageCountOf(files: readonly GroupFile[], pinned: string | null): number {
  const pin = pinned !== null && files.some((file) => file.path === pinned);
  if (pin) return Math.max(1, files.length - 1);
  return Math.max(1, Math.ceil(files.length / 2));
}

// Without a pin the first page holds the proposed keeper, and a last page that would hold one file
// alone shows it beside the keeper: every page compares two files while the group has two.
export function visibleFiles(
  files: readonly GroupFile[],
  pinned: string | null,
  page: number,
  keeper: string | null = null,
): GroupFile[] {
  const pin = pinned === null ? undefined : files.find((file) => file.path === pinned);
  if (pin !== undefined) {
    const others = files.filter((file) => file !== pin);
    const other = others[Math.min(page, others.length - 1)];
    return other === undefined ? [pin] : [pin, other];
  }
  const first = keeper === null ? undefined : files.find((file) => file.path === keeper);
  const ordered = first === undefined ? [...files] : [first, ...files.filter((file) => file !== first)];
  const shown = ordered.slice(2 * page, 2 * page + 2);
  if (shown.length === 1 && ordered.length > 1) return [ordered[0], shown[0]];
  return shown;
}
