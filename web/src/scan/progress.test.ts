import { describe, expect, it } from 'vitest';
import { ProgressGate, scannedCountOf } from './progress';

const event = (current: number, total: number, messageKind = 'processing') => ({
  current,
  total,
  messageKind,
  path: null,
});

describe('progress gate', () => {
  it('shows at most one event per 100 ms and always the last', () => {
    const gate = new ProgressGate();
    const shown = [
      [0, event(1, 10)],
      [30, event(2, 10)],
      [99, event(3, 10)],
      [100, event(4, 10)],
      [150, event(10, 10)],
      [160, event(5, 10)],
    ].filter(([at, progress]) => gate.admit(progress as ReturnType<typeof event>, at as number));
    expect(shown.map(([, progress]) => (progress as ReturnType<typeof event>).current)).toEqual([1, 4, 10]);
  });

  it('ignores the fixed totals of indexing events and keeps a total of 0', () => {
    expect(scannedCountOf(event(0, 100, 'indexing'), null)).toBeNull();
    expect(scannedCountOf(event(5, 100, 'indexing'), 7)).toBe(7);
    expect(scannedCountOf(event(0, 0, 'clustering'), 7)).toBe(0);
    expect(scannedCountOf(event(3, 12, 'processing'), null)).toBe(12);
  });
});
