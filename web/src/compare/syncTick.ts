// Keeping separate players of the compare view in step: one tick every 100 ms reads where every
// player is and says what to do. Pure: the hook applies the answer to the elements.

export interface MediaSnapshot {
  id: string;
  kind: 'native' | 'hls';
  time: number;
  duration: number;
  paused: boolean;
  seeking?: boolean;
}

interface Track {
  times: number[];
  movedAt: number;
  unsettledAt: number;
}

export interface SyncState {
  startedAt: number;
  aligned: boolean;
  lastAlignAt: number;
  lastKickAt: number;
  lastStateLogAt: number;
  progress: number | null;
  tracks: Map<string, Track>;
}

export interface TickAnswer {
  progress: number | null;
  seeks: { id: string; time: number }[];
  // Pause every element, then play every element.
  kick: boolean;
  log: string[];
  // The state line is due: the hook adds what only the elements know.
  stateLine: string | null;
}

const kKept = 8;
const kJump = 0.4;
const kStill = 0.01;
const kNearEnd = 0.3;
const kUnmovedMs = 500;
const kRecentMs = 1000;
const kSettledMs = 8000;
const kFirstDrift = 0.05;
const kLaterDrift = 0.5;
const kResyncEveryMs = 10_000;
const kBehind = 0.04;
const kLead = 0.06;
const kKickWindowMs = 3000;
const kKickAfterMs = 1000;
const kKickEveryMs = 2000;
const kStateLogMs = 60_000;
const kStateEveryMs = 2000;

export function startSync(now: number, ids: readonly string[]): SyncState {
  const state: SyncState = {
    startedAt: now,
    aligned: false,
    lastAlignAt: -Infinity,
    lastKickAt: -Infinity,
    lastStateLogAt: -Infinity,
    progress: null,
    tracks: new Map(),
  };
  for (const id of ids) state.tracks.set(id, { times: [], movedAt: now, unsettledAt: now });
  return state;
}

function trackOf(state: SyncState, id: string, now: number): Track {
  let track = state.tracks.get(id);
  if (track === undefined) {
    track = { times: [], movedAt: now, unsettledAt: now };
    state.tracks.set(id, track);
  }
  return track;
}

function median(values: readonly number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

export function lastChars(id: string): string {
  return id.slice(-20);
}

// The element the progress follows: the longest native one, or the longest of all without any.
export function masterOf(snapshot: readonly MediaSnapshot[]): MediaSnapshot | null {
  const native = snapshot.filter((entry) => entry.kind === 'native');
  const pool = native.length > 0 ? native : snapshot;
  let master: MediaSnapshot | null = null;
  for (const entry of pool) if (master === null || entry.duration > master.duration) master = entry;
  return master;
}

export function syncTick(
  state: SyncState,
  snapshot: readonly MediaSnapshot[],
  now: number,
  scrubbing: boolean,
): TickAnswer {
  const answer: TickAnswer = { progress: null, seeks: [], kick: false, log: [], stateLine: null };
  const master = masterOf(snapshot);
  if (master === null || master.paused || !(master.duration > 0)) return answer;
  if (scrubbing) return answer;
  const progress = Math.min(1, master.time / master.duration);
  if (state.progress === null || Math.abs(progress - state.progress) >= 0.001) {
    state.progress = progress;
    answer.progress = progress;
  }

  const moving = snapshot.filter(
    (entry) => !entry.paused && entry.duration > 0 && entry.time < entry.duration - kNearEnd,
  );
  for (const entry of moving) {
    const track = trackOf(state, entry.id, now);
    const previous = track.times[track.times.length - 1];
    if (previous !== undefined && Math.abs(entry.time - previous) > kJump) track.times = [];
    track.times.push(entry.time);
    if (track.times.length > kKept) track.times.shift();
    if (entry.time > kStill) track.movedAt = now;
  }
  for (const entry of snapshot) {
    const track = trackOf(state, entry.id, now);
    if (entry.paused || entry.time <= kStill || now - track.movedAt > kUnmovedMs) track.unsettledAt = now;
  }

  const candidates = moving.filter(
    (entry) => entry.time > kStill && now - trackOf(state, entry.id, now).movedAt <= kRecentMs,
  );
  const elapsed = now - state.startedAt;
  if (candidates.length <= 1) return answer;

  let leader = candidates[0];
  let leaderMedian = -Infinity;
  for (const entry of candidates) {
    const value = median(trackOf(state, entry.id, now).times);
    if (value > leaderMedian) {
      leader = entry;
      leaderMedian = value;
    }
  }
  let drift = 0;
  for (const entry of candidates) drift = Math.max(drift, leaderMedian - median(trackOf(state, entry.id, now).times));

  if (elapsed < kStateLogMs && now - state.lastStateLogAt >= kStateEveryMs) {
    state.lastStateLogAt = now;
    answer.stateLine = `[SYNC-STATE] m=${master.time.toFixed(2)} d=${drift.toFixed(3)}`;
  }

  if (elapsed < kKickWindowMs && now - state.lastKickAt > kKickEveryMs) {
    const stuck = moving.filter(
      (entry) => entry.time <= kStill && now - trackOf(state, entry.id, now).movedAt > kKickAfterMs,
    );
    if (stuck.length > 0) {
      state.lastKickAt = now;
      answer.kick = true;
      answer.log.push(`[CMP-GROUP-KICK] stuck=${stuck.length} moving=${candidates.length}`);
      for (const entry of snapshot) {
        const track = trackOf(state, entry.id, now);
        track.movedAt = now;
        track.unsettledAt = now;
      }
      return answer;
    }
  }

  const settled = candidates.every((entry) => now - trackOf(state, entry.id, now).unsettledAt >= kSettledMs);
  const due =
    (drift > kFirstDrift && !state.aligned) || (drift > kLaterDrift && now - state.lastAlignAt >= kResyncEveryMs);
  if (!settled || !due) return answer;
  answer.log.push(
    `[${state.aligned ? 'CMP-RESYNC' : 'CMP-START-ALIGN'}] drift=${drift.toFixed(3)} leader=${leader.time.toFixed(3)}`,
  );
  for (const entry of candidates) {
    if (entry.seeking === true || leader.time - entry.time <= kBehind) continue;
    const time = Math.max(0, leader.time - kLead);
    answer.seeks.push({ id: entry.id, time });
    trackOf(state, entry.id, now).times = [time];
  }
  state.aligned = true;
  state.lastAlignAt = now;
  for (const entry of snapshot) trackOf(state, entry.id, now).unsettledAt = now;
  return answer;
}

// Where every element goes while the slider is held: the ratio of the master's duration.
export function scrubTime(ratio: number, masterDuration: number): number {
  return Math.max(0, Math.min(Math.max(0, masterDuration - 0.05), ratio * masterDuration));
}
