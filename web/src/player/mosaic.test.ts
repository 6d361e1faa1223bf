import { describe, expect, it } from 'vitest';
import {
  cellMaskSvg,
  dragTargets,
  fragmentStart,
  isFullyEncoded,
  isOwnFailure,
  isOwnReady,
  mosaicProgress,
  mosaicStallTick,
  muteMask,
  resumeTarget,
  type MosaicKeys,
  type MosaicStallSample,
  type MosaicStallState,
} from './mosaic';

const paths = ['/v/a.mp4', '/v/b.mkv', '/v/c.mp4'];
const keys: MosaicKeys = { paths, audio: false, muted: new Set(['/v/c.mp4']), startAt: 0 };
const cells = (...names: string[]) => names.map((path) => ({ path }));

describe('the mosaic events that are its own', () => {
  it('gives one mask character per path', () => expect(muteMask(paths, keys.muted)).toBe('001'));

  it.each([
    [
      'every cell readable',
      { paths, audio: false, muted: [false, false, true], start_at: 0, cells: cells(...paths) },
      true,
    ],
    [
      'the middle file unreadable',
      { paths, audio: false, muted: [false, true], start_at: 0, cells: cells(paths[0], paths[2]) },
      true,
    ],
    ['another mask', { paths, audio: false, muted: [false, false, false], start_at: 0, cells: cells(...paths) }, false],
    [
      'another mask of the readable cells',
      { paths, audio: false, muted: [false, false], start_at: 0, cells: cells(paths[0], paths[2]) },
      false,
    ],
    ['no start_at', { paths, audio: false, muted: [false, false, true], cells: cells(...paths) }, true],
    [
      'another start',
      { paths, audio: false, muted: [false, false, true], start_at: 12.5, cells: cells(...paths) },
      false,
    ],
    [
      'another order',
      {
        paths: [paths[1], paths[0], paths[2]],
        audio: false,
        muted: [false, false, true],
        start_at: 0,
        cells: cells(...paths),
      },
      false,
    ],
    ['sound on', { paths, audio: true, muted: [false, false, true], start_at: 0, cells: cells(...paths) }, false],
  ])('ready with %s: %s', (_name, payload, own) => expect(isOwnReady(payload, keys)).toBe(own));

  it.each([
    ['the same keys', { paths, start_at: 0, audio: false, muted: [false, false, true] }, true],
    ['the flags of two readable cells', { paths, start_at: 0, audio: false, muted: [false, true] }, true],
    ['no flags', { paths, start_at: null }, true],
    ['flags no readable cells can have', { paths, start_at: 0, audio: false, muted: [true, true] }, false],
    ['sound on', { paths, start_at: 0, audio: true, muted: [false, false, true] }, false],
    ['another start', { paths, start_at: 30, audio: false, muted: [false, false, true] }, false],
    ['other paths', { paths: paths.slice(0, 2), start_at: 0 }, false],
  ])('failed with %s: %s', (_name, payload, own) => expect(isOwnFailure(payload, keys)).toBe(own));
});

describe('positions in a mosaic', () => {
  it.each([
    [0, 5, 20, 0.25],
    [10, 5, 20, 0.75],
    [10, 15, 20, 1],
    [0, 5, 0, 0],
  ])('start %s plus local %s of %s s is progress %s', (startAt, local, duration, progress) =>
    expect(mosaicProgress(startAt, local, duration)).toBe(progress),
  );

  it.each([
    [0.5, 60, 0, 30],
    [0.5, 60, 20, 10],
    [1, 60, 20, 39.95],
    [0.1, 60, 20, 0],
  ])('resuming at %s of %s s from %s aims at local %s', (ratio, duration, startAt, local) =>
    expect(resumeTarget(ratio, duration, startAt)).toBeCloseTo(local, 6),
  );

  it.each([
    [Infinity, 60, 0, true],
    [59, 60, 0, true],
    [58.5, 60, 0, false],
    [39.2, 60, 20, true],
    [20, 60, 20, false],
  ])('seekable to %s of %s s from %s is fully encoded: %s', (end, duration, startAt, full) =>
    expect(isFullyEncoded(end, duration, startAt)).toBe(full),
  );

  it.each([
    [0.5, 60, 0, 30, 30],
    [1, 60, 0, 59.95, 59.95],
    [0.5, 60, 40, 30, 0],
    [-0.2, 60, 0, 0, 0],
  ])('dragging to %s of %s s from %s targets %s globally, %s locally', (ratio, duration, startAt, global, local) => {
    const targets = dragTargets(ratio, duration, startAt);
    expect(targets.global).toBeCloseTo(global, 6);
    expect(targets.local).toBeCloseTo(local, 6);
  });

  it.each([
    [33.333, 60, 33.3],
    [58, 60, 55],
    [-4, 60, 0],
    [3, 4, 0],
    [12.06, 60, 12.1],
  ])('a fragment for %s of %s s starts at %s', (target, duration, start) =>
    expect(fragmentStart(target, duration)).toBe(start),
  );
});

describe('the mosaic stall watchdog', () => {
  const sample = (time: number, extra: Partial<MosaicStallSample> = {}): MosaicStallSample => ({
    seeking: false,
    paused: false,
    time,
    duration: 60,
    bufferedEnd: 30,
    ...extra,
  });
  function run(samples: MosaicStallSample[]): string[] {
    let state: MosaicStallState = { last: 10, stuckMs: 0, seekingMs: 0 };
    return samples.map((one) => {
      const result = mosaicStallTick(state, one);
      state = result.state;
      return result.action;
    });
  }

  it('kicks a still picture after 2 s and a seek that hangs for 2 s', () => {
    expect(run([sample(10), sample(10), sample(10), sample(10)])).toEqual(['none', 'none', 'none', 'stall-kick']);
    const seeking = sample(10, { seeking: true });
    expect(run([seeking, seeking, seeking, seeking])).toEqual(['none', 'none', 'none', 'seek-kick']);
  });

  it.each([
    ['near the encoded edge', { bufferedEnd: 11 }],
    ['near the end', { duration: 10.3 }],
    ['of unknown length', { duration: Infinity }],
  ])('waits without a kick %s', (_name, extra) => {
    const still = sample(10, extra);
    expect(run([still, still, still, still, still])).toEqual(['none', 'none', 'none', 'none', 'none']);
  });

  it('counts again after the picture jumped back', () => {
    const times = [10, 10, 10, 8, 8, 8, 8, 8];
    expect(run(times.map((time) => sample(time)))).toEqual([...Array(7).fill('none'), 'stall-kick']);
  });
});

describe('the cell mask', () => {
  it('draws one white rectangle per cell over the content', () => {
    const url = cellMaskSvg(640, 240, [
      { x: 0, y: 0, w: 320, h: 240 },
      { x: 320, y: 0, w: 320, h: 240 },
    ]);
    const svg = decodeURIComponent(url.replace('data:image/svg+xml,', ''));
    expect(svg).toContain("viewBox='0 0 640 240'");
    expect(svg.match(/<rect /g)).toHaveLength(2);
    expect(svg).toContain("<rect x='320' y='0' width='320' height='240' rx='0' fill='white'/>");
  });
});
