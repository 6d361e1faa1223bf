// Which "scan-progress" events are shown: at most one per 100 ms, and always the last one.
import type { ScanProgress } from '../bridge/contract';

export const kProgressIntervalMs = 100;

export function isLastProgress(progress: ScanProgress): boolean {
  return progress.total > 0 && progress.current >= progress.total;
}

export class ProgressGate {
  private shownAt = -Infinity;

  // True when `progress`, arriving at `now`, is to be shown.
  admit(progress: ScanProgress, now: number): boolean {
    if (isLastProgress(progress) || now - this.shownAt >= kProgressIntervalMs) {
      this.shownAt = now;
      return true;
    }
    return false;
  }
}

// The file count a shown event tells: "indexing" totals are a fixed scale of 100, not files.
export function scannedCountOf(progress: ScanProgress, previous: number | null): number | null {
  if (progress.messageKind === 'indexing') return previous;
  return progress.total;
}
