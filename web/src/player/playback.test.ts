import { describe, expect, it } from 'vitest';
import {
  hlsSeekTarget,
  isNativelyPlayable,
  nativeSourceUrl,
  parseNonNative,
  seekResumeDelay,
  shouldRewindAtFirstPlay,
  slideshowFrameIndex,
  stallTick,
  type StallSample,
  type StallState,
} from './playback';

describe('the mode a path starts in', () => {
  it.each([
    ['/v/a.mp4', true],
    ['/v/a.MOV', true],
    ['/v/a.m4v', true],
    ['/v/a.mkv', false],
    ['/v/a.webm', false],
    ['/v.mp4/noext', false],
    ['/v/failed.mp4', false],
  ])('%s natively: %s', (path, native) => expect(isNativelyPlayable(path, new Set(['/v/failed.mp4']))).toBe(native));

  it.each([
    [null, []],
    ['["/a.mp4", 3, "/b.mp4"]', ['/a.mp4', '/b.mp4']],
    ['{"a":1}', []],
    ['not json', []],
  ])('reads the non-native list %j', (text, paths) => expect([...parseNonNative(text)]).toEqual(paths));

  it('plays a file from the media server by its encoded path', () => {
    expect(nativeSourceUrl('http://127.0.0.1:7/tok', '/home/u/видео/a b#1.mp4')).toBe(
      'http://127.0.0.1:7/tok/vfile/%2Fhome%2Fu%2F%D0%B2%D0%B8%D0%B4%D0%B5%D0%BE%2Fa%20b%231.mp4',
    );
  });
});

describe('seeking in an HLS stream', () => {
  it.each([
    [5, 30, 5],
    [30.05, 30, 30.05],
    [-0.05, 30, 0],
    [45, 30, 30],
    [-3, 30, 0],
    [45, NaN, 45],
    [-1, Infinity, 0],
  ])('to %s with the seekable end at %s lands at %s', (t, end, landed) => expect(hlsSeekTarget(t, end)).toBe(landed));

  it.each([
    [28.5, 30, false, true],
    [28.5, 30, true, false],
    [0.5, 1.5, false, false],
    [10, 30, false, false],
    [28.5, NaN, false, false],
  ])('at %s of a range ending at %s (sought %s) rewinds: %s', (time, end, sought, rewinds) =>
    expect(shouldRewindAtFirstPlay(time, end, sought)).toBe(rewinds),
  );
});

describe('the slideshow frame', () => {
  it.each([
    [0, 10, 8, 0],
    [1.24, 10, 8, 0],
    [1.25, 10, 8, 1],
    [9.99, 10, 8, 7],
    [12, 10, 8, 7],
    [3, 0, 8, 0],
    [3, 10, 0, -1],
  ])('at %s s of %s s with %s frames is %s', (time, duration, count, index) =>
    expect(slideshowFrameIndex(time, duration, count)).toBe(index),
  );
});

describe('the stall watchdog', () => {
  const playing = (time: number, extra: Partial<StallSample> = {}): StallSample => ({
    present: true,
    seeking: false,
    paused: false,
    readyState: 4,
    time,
    sinceSeekMs: 10_000,
    ...extra,
  });

  function run(samples: StallSample[], start: StallState = { last: 0, stuckMs: 0 }): boolean[] {
    let state = start;
    return samples.map((sample) => {
      const result = stallTick(state, sample);
      state = result.state;
      return result.kick;
    });
  }

  it('kicks a picture stuck at the start after 1 s and one stuck later after 2 s', () => {
    expect(run([playing(0), playing(0)])).toEqual([false, true]);
    expect(run([playing(5), playing(5), playing(5), playing(5), playing(5)])).toEqual([
      false,
      false,
      false,
      false,
      true,
    ]);
  });

  it('leaves a moving picture alone and counts again after it moved', () => {
    const samples = [5, 5, 5, 5.2, 5.2, 5.2, 5.2, 5.2].map((time) => playing(time));
    expect(run(samples)).toEqual([false, false, false, false, false, false, false, true]);
  });

  it.each([
    ['paused', { paused: true }],
    ['seeking', { seeking: true }],
    ['not ready', { readyState: 2 }],
    ['missing', { present: false }],
    ['just sought', { sinceSeekMs: 300 }],
  ])('does not kick a %s element', (_name, extra) => {
    expect(
      run([playing(3, extra), playing(3, extra), playing(3, extra), playing(3, extra)], { last: 3, stuckMs: 0 }),
    ).toEqual([false, false, false, false]);
  });

  it('tries the seek resume after 80 ms and then ever later up to 400 ms', () => {
    expect([0, 1, 2, 3, 4, 5, 9].map(seekResumeDelay)).toEqual([80, 160, 240, 320, 400, 400, 400]);
  });
});
