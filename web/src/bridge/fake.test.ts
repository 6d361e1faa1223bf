import { describe, expect, it } from 'vitest';
import { kCommandKeys, kContractEvents } from './contract';
import { checkCall, createFakeBridge } from './fake';

describe('contract', () => {
  it('names the 39 commands and 4 events', () => {
    expect(Object.keys(kCommandKeys)).toHaveLength(39);
    expect(kContractEvents).toHaveLength(4);
  });
});

describe('fake bridge', () => {
  it.each([
    ['START_SCAN', {}, 'Command START_SCAN not found'],
    [
      'recluster',
      {},
      'invalid args `threshold` for command `recluster`: command recluster missing required key threshold',
    ],
    [
      'move_files',
      { files: [] },
      'invalid args `destDir` for command `move_files`: command move_files missing required key destDir',
    ],
    [
      'start_scan',
      { pathA: '/a', scanPhotos: true },
      'invalid args `scanVideos` for command `start_scan`: command start_scan missing required key scanVideos',
    ],
    ['recluster', { threshold: 0.5 }, null],
    ['composite_layout', { paths: [] }, null],
    ['latest_version', { ignored: 1 }, null],
  ])('%s %j is refused with %j', (name, args, text) => expect(checkCall(name, args)).toBe(text));

  it('answers through the handlers, records calls and delivers events', async () => {
    const setup = { strict: true, handlers: { canonical_paths: (args: Record<string, unknown>) => args.paths } };
    const fake = createFakeBridge(setup);
    await expect(fake.invoke('canonical_paths', { paths: ['/x'] })).resolves.toEqual(['/x']);
    await expect(fake.invoke('recluster', {} as never)).rejects.toMatch(/missing required key threshold/);
    const seen: unknown[] = [];
    const stop = await fake.listen('scan-progress', (event) => seen.push(event.payload));
    expect(setup).toHaveProperty('calls');
    (setup as { emit?: (e: string, p: unknown) => number }).emit?.('scan-progress', { current: 1 });
    stop();
    (setup as { emit?: (e: string, p: unknown) => number }).emit?.('scan-progress', { current: 2 });
    expect(seen).toEqual([{ current: 1 }]);
  });
});
