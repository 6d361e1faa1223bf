import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { bridge, invoke, kShellMissing, setBridgeForTests, setStandInForTests } from './bridge';
import { createFakeBridge } from './fake';

beforeEach(() => {
  setBridgeForTests(null);
  setStandInForTests(null);
});

afterEach(() => {
  delete window.__PAIRWICK__;
  setBridgeForTests(null);
  setStandInForTests(() => createFakeBridge());
});

describe('the bridge', () => {
  it('fails loudly without the shell', () => {
    expect(() => bridge()).toThrow(kShellMissing);
    expect(() => invoke('canonical_paths', { paths: [] })).toThrow(kShellMissing);
  });

  it("uses the shell's bridge", async () => {
    const calls: unknown[] = [];
    window.__PAIRWICK__ = {
      invoke: async (name, args) => calls.push([name, args]),
      listen: async () => () => {},
      convertFileSrc: (path) => `shell:${path}`,
    };
    await invoke('canonical_paths', { paths: ['/x'] });
    expect(calls).toEqual([['canonical_paths', { paths: ['/x'] }]]);
    expect(bridge().convertFileSrc('/a')).toBe('shell:/a');
  });
});
