import { afterEach, describe, expect, it, vi } from 'vitest';
import { setBridgeForTests } from '../bridge/bridge';
import { createFakeBridge, type FakeSetup } from '../bridge/fake';
import { firstStill, kPageTimeoutError, pageAtRatio, pageCount, stepFrame, WheelGate } from './pageLoading';

afterEach(() => {
  setBridgeForTests(null);
  vi.useRealTimers();
});

describe('the page count', () => {
  it('is asked once per path, and again after a failure', async () => {
    let fail = true;
    const setup: FakeSetup = {
      handlers: {
        get_discrete_metadata: () => (fail ? Promise.reject('PDF open failed') : 7),
      },
    };
    setBridgeForTests(createFakeBridge(setup));
    await expect(pageCount('/d/once.pdf')).rejects.toBe('PDF open failed');
    fail = false;
    await expect(pageCount('/d/once.pdf')).resolves.toBe(7);
    await expect(pageCount('/d/once.pdf')).resolves.toBe(7);
    expect(setup.calls?.filter((call) => call.name === 'get_discrete_metadata')).toHaveLength(2);
  });

  it('gives up after 10 s with the time-out code, and the next request asks again', async () => {
    vi.useFakeTimers();
    const setup: FakeSetup = { handlers: { get_discrete_metadata: () => new Promise(() => {}) } };
    setBridgeForTests(createFakeBridge(setup));
    const first = pageCount('/d/slow.pdf');
    const seen = first.catch((error: unknown) => error);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(setup.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(await seen).toBe(kPageTimeoutError);
    void pageCount('/d/slow.pdf').catch(() => {});
    expect(setup.calls).toHaveLength(2);
  });
});

describe('pages and frames', () => {
  it.each([
    [0.5, 3, 1],
    [0.5, 4, 2],
    [0, 5, 0],
    [1, 5, 4],
    [0.99, 1, 0],
    [0.5, 0, 0],
  ])('ratio %f of %i pages is page %i', (ratio, count, page) => {
    expect(pageAtRatio(ratio, count)).toBe(page);
  });

  it('a GIF of 9 frames starts at its third frame and wraps both ways', () => {
    expect(firstStill(9)).toBe(2);
    expect(stepFrame(0, -1, 9)).toBe(8);
    expect(stepFrame(8, 1, 9)).toBe(0);
  });

  it('the wheel turns one page per 200 ms however many events come', () => {
    const gate = new WheelGate();
    const turned = [0, 16, 50, 199, 200, 216, 399, 400, 1000].filter((at) => gate.admit(at));
    expect(turned).toEqual([0, 200, 400, 1000]);
  });
});
