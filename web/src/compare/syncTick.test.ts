import { describe, expect, it } from 'vitest';
import { masterOf, startSync, syncTick, type MediaSnapshot } from './syncTick';

// Two players of a 120 s clip ticking every 100 ms; `lag` is how far b trails a. Seeks the tick
// asks for are applied before the next tick.
function run() {
  const state = startSync(0, ['/a.mp4', '/b.mp4']);
  let now = 0;
  let a = 0.5;
  let b = 0.5;
  const seeks: { at: number; lag: number }[] = [];
  const tick = () => {
    now += 100;
    a += 0.1;
    b += 0.1;
    const snapshot: MediaSnapshot[] = [
      { id: '/a.mp4', kind: 'native', time: a, duration: 120, paused: false },
      { id: '/b.mp4', kind: 'native', time: b, duration: 120, paused: false },
    ];
    const answer = syncTick(state, snapshot, now, false);
    for (const seek of answer.seeks) {
      seeks.push({ at: now, lag: a - b });
      if (seek.id === '/b.mp4') b = seek.time;
      else a = seek.time;
    }
    return answer;
  };
  return {
    until: (ms: number) => {
      while (now < ms) tick();
    },
    drift: (lag: number) => {
      b = a - lag;
    },
    seeks,
    get lag() {
      return a - b;
    },
  };
}

describe('keeping separate players in step', () => {
  it('aligns a drift of 0.3 s once after 8 s settled, leaves a later 0.3 s, corrects 0.6 s at most every 10 s', () => {
    const sim = run();
    sim.drift(0.3);
    sim.until(7_900);
    expect(sim.seeks).toEqual([]);
    sim.until(8_100);
    expect(sim.seeks).toHaveLength(1);
    expect(sim.seeks[0].at).toBeGreaterThanOrEqual(8_000);
    expect(sim.lag).toBeCloseTo(0.06, 5);

    sim.drift(0.3);
    sim.until(40_000);
    expect(sim.seeks).toHaveLength(1);

    sim.drift(0.6);
    sim.until(41_000);
    // Settled long since and the last alignment more than 10 s ago: corrected once the kept
    // times show the drift.
    expect(sim.seeks).toHaveLength(2);
    const second = sim.seeks[1].at;
    sim.drift(0.6);
    sim.until(second + 9_900);
    expect(sim.seeks).toHaveLength(2);
    sim.until(second + 12_000);
    expect(sim.seeks).toHaveLength(3);
    expect(sim.seeks[2].at - second).toBeGreaterThanOrEqual(10_000);
  });

  it('reports progress from the longest native element, not while scrubbing', () => {
    const state = startSync(0, []);
    const snapshot: MediaSnapshot[] = [
      { id: 'h', kind: 'hls', time: 50, duration: 200, paused: false },
      { id: 'n', kind: 'native', time: 30, duration: 60, paused: false },
    ];
    expect(masterOf(snapshot)?.id).toBe('n');
    expect(syncTick(state, snapshot, 100, true).progress).toBeNull();
    expect(syncTick(state, snapshot, 200, false).progress).toBe(0.5);
    expect(syncTick(state, snapshot, 300, false).progress).toBeNull();
    expect(syncTick(state, [{ ...snapshot[1], paused: true }], 400, false).progress).toBeNull();
  });

  it('kicks the group once when a player is stuck at the start while another moves', () => {
    const state = startSync(0, ['a', 'b', 'c']);
    const at = (time: number, now: number) =>
      [
        { id: 'a', kind: 'native' as const, time, duration: 60, paused: false },
        { id: 'b', kind: 'native' as const, time, duration: 60, paused: false },
        { id: 'c', kind: 'native' as const, time: 0, duration: 60, paused: false },
      ].map((entry) => ({ ...entry, now }));
    const kicks: number[] = [];
    for (let now = 100; now <= 2900; now += 100)
      if (syncTick(state, at(now / 1000, now), now, false).kick) kicks.push(now);
    expect(kicks).toEqual([1100]);
  });
});
