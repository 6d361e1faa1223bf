// Players asked to start together wait until every one of them can play through, or until a
// limit passes: the gate closes when playing is asked and is tested every 100 ms.
import { useEffect, useRef, useState } from 'react';

export const kGateTestMs = 100;
export const kGateLimitMs = 12_000;

// `ready` gets the time since playing was asked.
export function useStartGate(asked: boolean, ready: (elapsedMs: number) => boolean, limitMs = kGateLimitMs): boolean {
  const [open, setOpen] = useState(false);
  const test = useRef(ready);
  test.current = ready;
  useEffect(() => {
    setOpen(false);
    if (!asked) return undefined;
    const started = Date.now();
    const check = () => {
      const elapsed = Date.now() - started;
      if (elapsed >= limitMs || test.current(elapsed)) {
        setOpen(true);
        return true;
      }
      return false;
    };
    if (check()) return undefined;
    const timer = setInterval(() => {
      if (check()) clearInterval(timer);
    }, kGateTestMs);
    return () => clearInterval(timer);
  }, [asked, limitMs]);
  return asked && open;
}

// Every element has all its data.
export function allReady(elements: Iterable<HTMLMediaElement>): boolean {
  for (const element of elements) if (element.readyState < 4) return false;
  return true;
}
