// How "scan-progress" events reach the screen: painted at most once per 100 ms, yet the newest
// state is always painted in the end, and a new stage or a stage's last count at once.
import type { ScanProgress } from '../bridge/contract';

export const kProgressIntervalMs = 100;

export function isLastProgress(progress: ScanProgress): boolean {
  return progress.total > 0 && progress.current >= progress.total;
}

export interface PainterClock {
  now: () => number;
  setTimeout: (run: () => void, ms: number) => ReturnType<typeof setTimeout>;
  clearTimeout: (timer: ReturnType<typeof setTimeout>) => void;
}

const kWindowClock: PainterClock = {
  now: () => Date.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (timer) => clearTimeout(timer),
};

export class ProgressPainter {
  private paintedAt = -Infinity;
  private painted: ScanProgress | null = null;
  private pending: ScanProgress | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly paint: (progress: ScanProgress) => void,
    private readonly clock: PainterClock = kWindowClock,
  ) {}

  push(progress: ScanProgress): void {
    // Workers' counts may arrive out of order: a stage's count never goes back.
    const newest = this.pending ?? this.painted;
    if (
      newest !== null &&
      newest.messageKind === progress.messageKind &&
      newest.total === progress.total &&
      progress.current < newest.current
    )
      return;
    this.pending = progress;
    const since = this.clock.now() - this.paintedAt;
    if (
      isLastProgress(progress) ||
      progress.messageKind !== this.painted?.messageKind ||
      since >= kProgressIntervalMs
    ) {
      this.flush();
      return;
    }
    // Held back, not dropped: the newest state is painted when the interval is over.
    if (this.timer === null)
      this.timer = this.clock.setTimeout(() => {
        this.timer = null;
        this.flush();
      }, kProgressIntervalMs - since);
  }

  // Paints the state held back, if any.
  flush(): void {
    this.cancelTimer();
    const progress = this.pending;
    if (progress === null) return;
    this.pending = null;
    this.paintedAt = this.clock.now();
    this.painted = progress;
    this.paint(progress);
  }

  // Forgets the state held back: the scan is over.
  stop(): void {
    this.cancelTimer();
    this.pending = null;
  }

  private cancelTimer(): void {
    if (this.timer === null) return;
    this.clock.clearTimeout(this.timer);
    this.timer = null;
  }
}

// The file count a shown event tells: "indexing" totals are a fixed scale of 100, not files.
export function scannedCountOf(progress: ScanProgress, previous: number | null): number | null {
  if (progress.messageKind === 'indexing') return previous;
  return progress.total;
}
