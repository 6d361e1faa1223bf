import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setBridgeForTests, type Bridge } from './bridge/bridge';
import { flushLog, frontendLog, maskTokens } from './log';

describe('front-end log', () => {
  const sent: string[] = [];
  beforeEach(() => {
    vi.useFakeTimers();
    sent.length = 0;
    setBridgeForTests({
      invoke: (name: string, args: { message: string }) => {
        if (name === 'frontend_log') sent.push(args.message);
        return Promise.reject('ignored failure');
      },
      listen: () => Promise.resolve(() => {}),
      convertFileSrc: (path: string) => path,
    } as unknown as Bridge);
  });
  afterEach(() => {
    flushLog();
    setBridgeForTests(null);
    vi.useRealTimers();
  });

  it('sends 450 lines as 200 and 200 at once and 50 after 400 ms', () => {
    for (let i = 0; i < 450; i += 1) frontendLog('line', i);
    expect(sent.map((message) => message.split('\n').length)).toEqual([200, 200]);
    vi.advanceTimersByTime(399);
    expect(sent).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(sent.map((message) => message.split('\n').length)).toEqual([200, 200, 50]);
    expect(sent[0].split('\n')[0]).toBe('line 0');
  });

  it('writes objects as JSON and joins values with a blank', () => {
    frontendLog('[SCAN]', { a: 1 }, 2, null);
    vi.advanceTimersByTime(400);
    expect(sent).toEqual(['[SCAN] {"a":1} 2 null']);
  });

  it('masks the token of every URL it sends, whole or cut short', () => {
    frontendLog('[HLS-START] v2 url=http://127.0.0.1:40123/9f8e7d6c5b4a/hls/ab/index.m3u8 dur=6');
    frontendLog('[VIDEO onError] http://127.0.0.1:40123/9f8e7d and http://localhost:8/9f8e7d6c5b4a');
    vi.advanceTimersByTime(400);
    expect(sent.join('\n')).not.toMatch(/9f8e7d/);
    expect(sent[0].split('\n')[0]).toBe('[HLS-START] v2 url=http://127.0.0.1:40123/***/hls/ab/index.m3u8 dur=6');
  });
});

describe('token masking', () => {
  it.each([
    ['http://127.0.0.1:5/tok/vfile/%2Fa.mp4', 'http://127.0.0.1:5/***/vfile/%2Fa.mp4'],
    ['see http://127.0.0.1:5/tok?x=1 then', 'see http://127.0.0.1:5/***?x=1 then'],
    ['url="http://127.0.0.1:5/tok"', 'url="http://127.0.0.1:5/***"'],
    ['http://127.0.0.1:5/', 'http://127.0.0.1:5/'],
    ['/home/u/video.mp4 app://localhost/index.html', '/home/u/video.mp4 app://localhost/index.html'],
  ])('%s', (text, masked) => expect(maskTokens(text)).toBe(masked));
});
