// The compare view's pages: two files at a time in group order, or the pinned file beside each
// of the others in turn.
import type { GroupFile } from '../bridge/contract';

export function pageCountOf(files: readonly GroupFile[], pinned: string | null): number {
  const pin = pinned !== null && files.some((file) => file.path === pinned);
  if (pin) return Math.max(1, files.length - 1);
  return Math.max(1, Math.ceil(files.length / 2));
}

export function visibleFiles(files: readonly GroupFile[], pinned: string | null, page: number): GroupFile[] {
  const pin = pinned === null ? undefined : files.find((file) => file.path === pinned);
  if (pin !== undefined) {
    const others = files.filter((file) => file !== pin);
    const other = others[Math.min(page, others.length - 1)];
    return other === undefined ? [pin] : [pin, other];
  }
  return files.slice(2 * page, 2 * page + 2);
}
