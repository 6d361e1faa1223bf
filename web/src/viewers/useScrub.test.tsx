import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridgeForTests } from '../bridge/bridge';
import { createFakeBridge, type FakeSetup } from '../bridge/fake';
import { usePageLoader, type PageState } from './usePageLoader';
import { useScrub, type Scrub } from './useScrub';

// Renders one hook and hands back its newest answer.
function mount<P, T>(hook: (props: P) => T, initial: P) {
  const seen: { current: T | null; rerender: (props: P) => void; unmount: () => void } = {
    current: null,
    rerender: () => {},
    unmount: () => {},
  };
  function Probe({ props }: { props: P }) {
    seen.current = hook(props);
    return null;
  }
  const root = createRoot(document.createElement('div'));
  act(() => root.render(<Probe props={initial} />));
  seen.rerender = (props) => act(() => root.render(<Probe props={props} />));
  seen.unmount = () => act(() => root.unmount());
  return seen;
}

beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  setBridgeForTests(null);
});

describe('scrubbing a position slider', () => {
  it('applies the newest value at most every 60 ms, at once on release, and ends 350 ms later', () => {
    const applied: [number, number][] = [];
    const scrubbing: boolean[] = [];
    const start = Date.now();
    const hook = mount(
      () =>
        useScrub({
          releaseMs: 350,
          apply: (value) => applied.push([Date.now() - start, value]),
          onScrubbing: (value) => scrubbing.push(value),
        }),
      {},
    );
    const scrub = () => hook.current as Scrub;
    act(() => scrub().press());
    for (const [at, value] of [
      [0, 100],
      [10, 110],
      [40, 140],
      [70, 170],
      [90, 190],
    ]) {
      act(() => vi.advanceTimersByTime(at - (Date.now() - start)));
      act(() => scrub().move(value));
    }
    expect(scrub().dragValue).toBe(190);
    act(() => vi.advanceTimersByTime(150 - (Date.now() - start)));
    expect(applied).toEqual([
      [60, 140],
      [130, 190],
    ]);
    act(() => scrub().move(300));
    act(() => scrub().release());
    expect(applied.at(-1)).toEqual([150, 300]);
    act(() => vi.advanceTimersByTime(349));
    expect(scrubbing).toEqual([true]);
    act(() => vi.advanceTimersByTime(1));
    expect(scrubbing).toEqual([true, false]);
    expect(scrub().dragValue).toBeNull();
    hook.unmount();
  });
});

describe('loading one page', () => {
  it('waits 150 ms for the next request and shows only the newest answer', async () => {
    const setup: FakeSetup = {
      handlers: {
        get_discrete_frame: ({ index }) =>
          new Promise((resolve) => setTimeout(() => resolve(`page${String(index)}`), index === 1 ? 500 : 10)),
      },
    };
    setBridgeForTests(createFakeBridge(setup));
    const hook = mount((index: number) => usePageLoader('/d/book.pdf', index), 0 as number);
    hook.rerender(1);
    await act(() => vi.advanceTimersByTimeAsync(100));
    hook.rerender(2);
    await act(() => vi.advanceTimersByTimeAsync(149));
    expect(setup.calls).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(setup.calls?.map((call) => call.args)).toEqual([{ path: '/d/book.pdf', index: 2 }]);
    await act(() => vi.advanceTimersByTimeAsync(20));
    expect((hook.current as PageState).url).toBe('data:image/jpeg;base64,page2');
    // A request answered after a newer one does not replace it.
    hook.rerender(1);
    await act(() => vi.advanceTimersByTimeAsync(200));
    hook.rerender(3);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect((hook.current as PageState).url).toBe('data:image/jpeg;base64,page3');
    hook.unmount();
  });
});
