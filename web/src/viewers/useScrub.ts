// A position slider over playing media: moves are applied at most every 60 ms (the newest wins),
// and after the pointer lets go the media's own position takes over again only after a pause, so
// a late report does not throw the slider back.
import { useCallback, useEffect, useRef, useState } from 'react';

export const kScrubApplyMs = 60;
// A pointer held this long without a release no longer counts as holding.
export const kScrubHoldMs = 60_000;

interface Options {
  // How long after the release scrubbing lasts.
  releaseMs: number;
  apply: (value: number) => void;
  onScrubbing: (scrubbing: boolean) => void;
}

export interface Scrub {
  // The value dragged to, while it is shown instead of the media's.
  dragValue: number | null;
  move: (value: number) => void;
  press: () => void;
  release: () => void;
}

export function useScrub({ releaseMs, apply, onScrubbing }: Options): Scrub {
  const [dragValue, setDragValue] = useState<number | null>(null);
  const latest = useRef({ apply, onScrubbing });
  latest.current = { apply, onScrubbing };
  const newest = useRef<number | null>(null);
  const applyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const endTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const holdTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const clear = (timer: { current: ReturnType<typeof setTimeout> | null }) => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(
    () => () => {
      clear(applyTimer);
      clear(endTimer);
      clear(holdTimer);
    },
    [],
  );

  const end = useCallback(() => {
    clear(holdTimer);
    clear(endTimer);
    endTimer.current = setTimeout(() => {
      endTimer.current = null;
      setDragValue(null);
      latest.current.onScrubbing(false);
    }, releaseMs);
  }, [releaseMs]);

  const move = useCallback((value: number) => {
    setDragValue(value);
    newest.current = value;
    if (applyTimer.current !== null) return;
    applyTimer.current = setTimeout(() => {
      applyTimer.current = null;
      if (newest.current !== null) latest.current.apply(newest.current);
    }, kScrubApplyMs);
  }, []);

  const press = useCallback(() => {
    clear(endTimer);
    latest.current.onScrubbing(true);
    clear(holdTimer);
    holdTimer.current = setTimeout(end, kScrubHoldMs);
  }, [end]);

  const release = useCallback(() => {
    clear(applyTimer);
    if (newest.current !== null) latest.current.apply(newest.current);
    end();
  }, [end]);

  return { dragValue, move, press, release };
}
