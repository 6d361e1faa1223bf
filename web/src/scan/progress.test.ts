import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ScanProgress } from '../bridge/contract';
import { ProgressPainter, scannedCountOf } from './progress';

const event = (current: number, total: number, messageKind = 'processing'): ScanProgress => ({
  current,
  total,
  messageKind,
  path: null,
});

const label = (progress: ScanProgress) => `${progress.messageKind} ${progress.current}/${progress.total}`;

describe('progress painter', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  // Each row: milliseconds to wait, then the event that arrives.
  it.each<[string, [number, ScanProgress][], string[]]>([
    [
      'paints a new stage at once, however soon it follows',
      [
        [0, event(0, 100, 'indexing')],
        [50, event(0, 62, 'vectorizing')],
      ],
      ['indexing 0/100', 'vectorizing 0/62'],
    ],
    [
      'holds back counts within 100 ms and paints the newest when the interval is over',
      [
        [0, event(1, 62)],
        [30, event(2, 62)],
        [30, event(24, 62)],
      ],
      ['processing 1/62', 'processing 24/62'],
    ],
    [
      'paints a stage’s last count at once',
      [
        [0, event(24, 62)],
        [10, event(62, 62)],
      ],
      ['processing 24/62', 'processing 62/62'],
    ],
    [
      'keeps a stage’s count from going back when workers’ events cross',
      [
        [0, event(48, 100)],
        [150, event(24, 100)],
        [150, event(72, 100)],
      ],
      ['processing 48/100', 'processing 72/100'],
    ],
    [
      'paints counts 100 ms apart as they come',
      [
        [0, event(1, 10)],
        [100, event(2, 10)],
        [150, event(3, 10)],
      ],
      ['processing 1/10', 'processing 2/10', 'processing 3/10'],
    ],
  ])('%s', (_name, arrivals, painted) => {
    const shown: string[] = [];
    const painter = new ProgressPainter((progress) => shown.push(label(progress)));
    for (const [wait, progress] of arrivals) {
      vi.advanceTimersByTime(wait);
      painter.push(progress);
    }
    vi.advanceTimersByTime(1000);
    expect(shown).toEqual(painted);
  });

  it('paints what is held back on flush, and nothing after stop', () => {
    const shown: string[] = [];
    const painter = new ProgressPainter((progress) => shown.push(label(progress)));
    painter.push(event(1, 10));
    painter.push(event(2, 10));
    painter.flush();
    painter.push(event(3, 10));
    painter.stop();
    vi.advanceTimersByTime(1000);
    expect(shown).toEqual(['processing 1/10', 'processing 2/10']);
  });

  it('ignores the fixed totals of indexing events and keeps a total of 0', () => {
    expect(scannedCountOf(event(0, 100, 'indexing'), null)).toBeNull();
    expect(scannedCountOf(event(5, 100, 'indexing'), 7)).toBe(7);
    expect(scannedCountOf(event(0, 0, 'clustering'), 7)).toBe(0);
    expect(scannedCountOf(event(3, 12, 'processing'), null)).toBe(12);
  });
});
