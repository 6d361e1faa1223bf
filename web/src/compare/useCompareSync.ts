// Separate players of the compare view kept in step while all play: the tick decides, this hook
// reads the elements, applies the answer and logs what happened.
import { useEffect, useRef } from 'react';
import { frontendLog } from '../log';
import type { MediaRegistry } from './mediaRegistry';
import { lastChars, masterOf, scrubTime, startSync, syncTick } from './syncTick';

export const kSyncTickMs = 100;
const kLoggedEvents = ['pause', 'waiting', 'stalled', 'ratechange', 'emptied', 'ended'];

interface Options {
  registry: MediaRegistry | null;
  playing: boolean;
  scrubbing: boolean;
  // 0 to 1 while scrubbing.
  seekRatio: number;
  onProgress: (progress: number) => void;
}

function bufferedAhead(element: HTMLMediaElement): number {
  const time = element.currentTime;
  for (let i = 0; i < element.buffered.length; i += 1)
    if (element.buffered.start(i) <= time && time <= element.buffered.end(i)) return element.buffered.end(i) - time;
  return 0;
}

function describe(id: string, element: HTMLMediaElement): string {
  const box = element.getBoundingClientRect();
  const visible = box.width > 0 && box.height > 0 && !document.hidden;
  return (
    `${lastChars(id)}:${element.currentTime.toFixed(2)}${element.paused ? 'P' : ''}` +
    ` rs=${element.readyState} r=${element.playbackRate} buf=${bufferedAhead(element).toFixed(1)}` +
    ` ${visible ? 'vis' : 'INVIS'} ${Math.round(box.width)}x${Math.round(box.height)}@${Math.round(box.left)},${Math.round(box.top)}`
  );
}

export function useCompareSync({ registry, playing, scrubbing, seekRatio, onProgress }: Options): void {
  const live = useRef({ scrubbing, onProgress });
  live.current = { scrubbing, onProgress };
  const watched = useRef(new WeakSet<HTMLMediaElement>());

  useEffect(() => {
    if (!playing || registry === null) return undefined;
    const state = startSync(
      Date.now(),
      registry.elements().map((entry) => entry.id),
    );
    const tick = () => {
      for (const { id, element } of registry.elements()) {
        if (watched.current.has(element)) continue;
        watched.current.add(element);
        for (const name of kLoggedEvents)
          element.addEventListener(name, () =>
            frontendLog(`[CMP-EVT] ${lastChars(id)} ${name} r=${element.playbackRate} rs=${element.readyState}`),
          );
      }
      if (document.hidden) return;
      const answer = syncTick(state, registry.snapshot(), Date.now(), live.current.scrubbing);
      if (answer.progress !== null) live.current.onProgress(answer.progress);
      for (const line of answer.log) frontendLog(line);
      if (answer.stateLine !== null)
        frontendLog(
          [answer.stateLine, ...registry.elements().map(({ id, element }) => describe(id, element))].join(' '),
        );
      if (answer.kick) {
        const elements = registry.elements().map((entry) => entry.element);
        for (const element of elements) element.pause();
        for (const element of elements) element.play().catch(() => {});
      }
      for (const seek of answer.seeks) {
        const element = registry.element(seek.id);
        if (element !== undefined) element.currentTime = seek.time;
      }
    };
    const timer = setInterval(tick, kSyncTickMs);
    return () => clearInterval(timer);
  }, [playing, registry]);

  // While the slider is held every element goes to the same share of the master's duration.
  useEffect(() => {
    if (!scrubbing || registry === null) return;
    const master = masterOf(registry.snapshot());
    if (master === null) return;
    const time = scrubTime(seekRatio, master.duration);
    for (const { element } of registry.elements()) element.currentTime = time;
  }, [scrubbing, seekRatio, registry]);
}
