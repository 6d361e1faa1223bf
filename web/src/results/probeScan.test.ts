import { describe, expect, it } from 'vitest';
import type { DuplicateGroup } from '../bridge/contract';
import { createFakeBridge, type FakeHandler, type FakeSetup } from '../bridge/fake';
import { kProbeThresholds, parseProbeFolders, probeGroupLine, runProbeScan } from './probeScan';
import { groupFile } from './testGroups';

const file = (path: string, sharpness: number) => groupFile(path, { size: 100, resolution: '400x300', sharpness });

describe('probe folders', () => {
  it.each([
    ['/a+/a2|/b|/b2', { dual: true, pathA: '/a', refPaths: ['/a2'], pathB: '/b', extraPaths: ['/b2'] }],
    ['/a|/b', { dual: true, pathA: '/a', refPaths: [], pathB: '/b', extraPaths: [] }],
    ['/a:/c', { dual: false, pathA: '/a', refPaths: [], pathB: null, extraPaths: ['/c'] }],
    ['/a', { dual: false, pathA: '/a', refPaths: [], pathB: null, extraPaths: [] }],
    ['/a::/c:', { dual: false, pathA: '/a', refPaths: [], pathB: null, extraPaths: ['/c'] }],
    ['/a+|/b|', { dual: true, pathA: '/a', refPaths: [], pathB: '/b', extraPaths: [] }],
  ])('%s', (text, folders) => expect(parseProbeFolders(text)).toEqual(folders));
});

describe('group lines', () => {
  const group: DuplicateGroup = {
    id: 3,
    files: [file('/b/x.jpg', 250.6), file('/a/r.jpg', 80.2), file('/b2/y.jpg', 10)],
  };

  it('names the inbox files, folder indices and the best reference file in a two-folder scan', () => {
    expect(probeGroupLine(group, parseProbeFolders('/a+/a2|/b|/b2'))).toBe(
      '[AUTO-SCAN-CL] id=3 n=3 inB=2 dirs=2,0,3 best=r.jpg(80) maxSharp=251 x.jpg|r.jpg|y.jpg',
    );
  });

  it('takes every file and leaves the folder figures empty in a one-folder scan', () => {
    expect(probeGroupLine(group, parseProbeFolders('/a:/b'))).toBe(
      '[AUTO-SCAN-CL] id=3 n=3 inB=0 dirs= best=x.jpg(251) maxSharp=251 x.jpg|r.jpg|y.jpg',
    );
  });
});

function probe(handlers: Record<string, FakeHandler>) {
  const setup: FakeSetup = { handlers, strict: true };
  const bridge = createFakeBridge(setup);
  const lines: string[] = [];
  let clock = 0;
  const run = (signal?: { aborted: boolean }) =>
    runProbeScan({ invoke: bridge.invoke, log: (line) => lines.push(line), signal, now: () => (clock += 1234) });
  return { setup, lines, run };
}

const groups: DuplicateGroup[] = [
  { id: 0, files: [file('/a/1.jpg', 5), file('/a/1 (1).jpg', 5)] },
  { id: 1, files: [file('/a/2.jpg', 5), file('/c/2.jpg', 5), file('/c/3.jpg', 5)] },
];

describe('runProbeScan', () => {
  it('scans once, logs every group and regroups at each threshold one after another', async () => {
    let inFlight = 0;
    let overlapped = false;
    const { setup, lines, run } = probe({
      probe_scan_dir: () => '/a:/c',
      probe_scan_pct: () => 90,
      start_scan: () => groups,
      recluster: async ({ threshold }) => {
        overlapped ||= inFlight > 0;
        inFlight += 1;
        await new Promise((resolve) => setTimeout(resolve, 1));
        inFlight -= 1;
        if (threshold === 0.5) throw 'boom';
        return threshold === 0.3 ? [] : groups;
      },
    });
    await run();

    const scan = setup.calls?.find((call) => call.name === 'start_scan');
    expect(scan?.args).toEqual({
      pathA: '/a',
      pathB: null,
      extraPaths: ['/c'],
      refPaths: null,
      scanPhotos: true,
      scanVideos: true,
      scanAudio: true,
      scanDocs: true,
      scanOthers: true,
      threshold: 0.9,
    });
    const thresholds = setup.calls?.filter((call) => call.name === 'recluster').map((call) => call.args.threshold);
    expect(thresholds).toEqual(kProbeThresholds.map((pct) => pct / 100));
    expect(overlapped).toBe(false);
    expect(lines.slice(0, 4)).toEqual([
      '[AUTO-SCAN] start dir=/a:/c threshold=90%',
      '[AUTO-SCAN] done: 2 groups, 5 files, 1.2s, threshold=90%',
      '[AUTO-SCAN-CL] id=0 n=2 inB=0 dirs= best=1.jpg(5) maxSharp=5 1.jpg|1 (1).jpg',
      '[AUTO-SCAN-CL] id=1 n=3 inB=0 dirs= best=2.jpg(5) maxSharp=5 2.jpg|2.jpg|3.jpg',
    ]);
    expect(lines.slice(4, 7)).toEqual([
      '[AUTO-SCAN] порог 30% → 0 кластеров, 0 файлов',
      '[AUTO-SCAN] порог 40% → 2 кластеров, 5 файлов',
      '[AUTO-SCAN] порог 50% → ERR -1 кластеров, -1 файлов',
    ]);
    expect(lines).toHaveLength(4 + kProbeThresholds.length);
  });

  it('sends the two-folder arguments and the default threshold when the percent fails', async () => {
    const { setup, lines, run } = probe({
      probe_scan_dir: () => '/a+/a2|/b|/b2',
      probe_scan_pct: () => {
        throw 'no';
      },
      start_scan: () => [],
      recluster: () => [],
    });
    await run();
    const scan = setup.calls?.find((call) => call.name === 'start_scan')?.args;
    expect(scan).toMatchObject({ pathA: '/a', refPaths: ['/a2'], pathB: '/b', extraPaths: ['/b2'], threshold: 0.85 });
    expect(lines[0]).toBe('[AUTO-SCAN] start dir=/a+/a2|/b|/b2 threshold=85%');
  });

  it.each([
    ['an empty folder text', () => ''],
    [
      'a failed folder call',
      () => {
        throw 'x';
      },
    ],
  ])('does nothing after %s', async (_name, answer) => {
    const { setup, lines, run } = probe({ probe_scan_dir: answer });
    await run();
    expect(setup.calls?.map((call) => call.name)).toEqual(['probe_scan_dir']);
    expect(lines).toEqual([]);
  });

  it('logs a failed scan and regroups nothing', async () => {
    const { setup, lines, run } = probe({
      probe_scan_dir: () => '/a',
      probe_scan_pct: () => 85,
      start_scan: () => {
        throw 'NO_SCAN_DIR';
      },
    });
    await run();
    expect(lines.at(-1)).toBe('[AUTO-SCAN-ERR] NO_SCAN_DIR');
    expect(setup.calls?.some((call) => call.name === 'recluster')).toBe(false);
  });

  it('makes no further call and logs nothing once the page is gone', async () => {
    const signal = { aborted: false };
    const { setup, lines, run } = probe({
      probe_scan_dir: () => '/a',
      probe_scan_pct: () => 85,
      start_scan: () => groups,
      recluster: () => {
        signal.aborted = true;
        return groups;
      },
    });
    await run(signal);
    expect(setup.calls?.filter((call) => call.name === 'recluster')).toHaveLength(1);
    expect(lines.some((line) => line.includes('порог'))).toBe(false);
  });
});
