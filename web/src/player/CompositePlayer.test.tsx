// The mosaic player's encodes: which starts it asks for and which it stops, with the fake bridge
// and a stand-in for the stream element's encoded range.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridgeForTests } from '../bridge/bridge';
import { createFakeBridge, type FakeSetup } from '../bridge/fake';
import { getDictionary } from '../i18n/language';
import { CompositePlayer, type CompositePlayerProps } from './CompositePlayer';

vi.mock('./hlsSource', () => ({ attachHls: () => ({ detach: () => {} }), playsHlsNatively: () => false }));

// The seekable range of every video element ends here.
let seekableEnd = 0;
const ranges = (end: () => number) => ({
  get length() {
    return end() > 0 ? 1 : 0;
  },
  start: () => 0,
  end: () => end(),
});

let setup: FakeSetup;
let root: Root;
let host: HTMLElement;
let held: Map<number, (answer: unknown) => void>;
const files = [{ path: '/v/a.mp4' }, { path: '/v/b.mkv' }];

function streamAt(startAt: number) {
  return {
    url: `http://127.0.0.1:9/tok/comp/k${startAt}/index.m3u8`,
    duration: 60,
    start_at: startAt,
    content_w: 320,
    content_h: 120,
    cells: files.map(({ path }, i) => ({ path, row: 0, col: i, x: 160 * i, y: 0, w: 160, h: 120 })),
    broken: [],
  };
}

beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  seekableEnd = 10;
  held = new Map();
  Object.defineProperty(HTMLMediaElement.prototype, 'seekable', {
    configurable: true,
    get: () => ranges(() => seekableEnd),
  });
  Object.defineProperty(HTMLMediaElement.prototype, 'buffered', {
    configurable: true,
    get: () => ranges(() => seekableEnd),
  });
  HTMLMediaElement.prototype.play = () => Promise.resolve();
  HTMLMediaElement.prototype.pause = () => {};
  // A start at a held position answers when the test says so.
  setup = {
    strict: true,
    handlers: {
      composite_layout: () => Promise.reject('no layout'),
      get_video_poster: () => Promise.reject('no poster'),
      start_composite_stream: ({ startAt }) => {
        const at = Number(startAt ?? 0);
        if (held.has(at)) return new Promise((resolve) => held.set(at, resolve));
        return streamAt(at);
      },
      stop_composite_stream: () => null,
      frontend_log: () => null,
    },
  };
  setBridgeForTests(createFakeBridge(setup));
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  setBridgeForTests(null);
  host.remove();
});

async function draw(props: Partial<CompositePlayerProps> = {}) {
  await act(async () => {
    root.render(<CompositePlayer files={files} dictionary={getDictionary('EN')} playing={false} {...props} />);
  });
  await act(async () => {});
}

const calls = (name: string) => setup.calls!.filter((call) => call.name === name).map((call) => call.args);
const startsAsked = () => calls('start_composite_stream').map((args) => args.startAt);
const stopped = () => calls('stop_composite_stream').map((args) => args.startAt);

// A drag to `ratio` and its release.
async function dragAndRelease(ratio: number) {
  await draw({ seekRatio: ratio });
  await draw({});
}

describe('the mosaic encodes', () => {
  it('asks for a fragment past the encoded edge and stops every start it supersedes, the last one with its own start', async () => {
    await draw();
    expect(host.querySelector('video.composite-video')).not.toBeNull();
    await dragAndRelease(0.5);
    expect(startsAsked()).toEqual([0, 30]);
    expect(stopped()).toEqual([0]);
    await dragAndRelease(0.8);
    expect(startsAsked()).toEqual([0, 30, 48]);
    expect(stopped()).toEqual([0, 30]);
    await act(async () => root.unmount());
    expect(stopped()).toEqual([0, 30, 48]);
    expect(calls('stop_composite_stream').every((args) => Array.isArray(args.paths) && args.paths.length === 2)).toBe(
      true,
    );
  });

  it('seeks within the encoded part without asking for a fragment', async () => {
    seekableEnd = 50;
    await draw();
    await dragAndRelease(0.5);
    expect(startsAsked()).toEqual([0]);
    expect(host.querySelector<HTMLVideoElement>('video.composite-video')!.currentTime).toBe(30);
    await act(async () => root.unmount());
    expect(stopped()).toEqual([0]);
  });

  it('uses only the newest of two quick fragments and stops the older one when its answer comes late', async () => {
    await draw();
    held.set(30, () => {});
    await dragAndRelease(0.5);
    expect(host.querySelector('.composite-edge-hint')?.textContent).toBe('Frame is catching up to the slider…');
    await dragAndRelease(0.8);
    expect(startsAsked()).toEqual([0, 30, 48]);
    expect(stopped()).toEqual([0, 30]);
    await act(async () => held.get(30)!(streamAt(30)));
    await act(async () => {});
    expect(host.querySelector('video.composite-video')).not.toBeNull();
    expect(stopped().filter((at) => at === 30).length).toBeGreaterThanOrEqual(1);
    await act(async () => root.unmount());
    expect(stopped().at(-1)).toBe(48);
    expect(stopped()).not.toContain(undefined);
  });

  it('restarts at the current start with the new mask when a video is muted, stopping the old encode', async () => {
    await draw();
    await dragAndRelease(0.5);
    await draw({ mutedPaths: new Set(['/v/b.mkv']) });
    const starts = calls('start_composite_stream');
    expect(starts.at(-1)).toMatchObject({ startAt: 30, muted: [false, true] });
    expect(calls('stop_composite_stream').at(-1)).toMatchObject({ startAt: 30, muted: [false, false] });
  });
});
