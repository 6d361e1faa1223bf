// Small videos made with ffmpeg when a test file starts, and the routes of a stand-in media
// server beside the page: "/tok/vfile/<encoded path>" serves the fixture of the path's file name
// with byte ranges (a file name beginning "held" is never answered), "/tok/hls/<name>" the HLS
// fixture.
import { execFileSync } from 'node:child_process';
import { createReadStream, existsSync, mkdirSync, mkdtempSync, rmSync, statSync } from 'node:fs';
import type { ServerResponse } from 'node:http';
import { tmpdir } from 'node:os';
import { basename, extname, join } from 'node:path';
import { afterAll, beforeAll } from 'vitest';
import type { ExtraRoute } from './harness';

const kTypes: Record<string, string> = {
  '.mp4': 'video/mp4',
  '.mkv': 'video/mp4',
  '.webm': 'video/webm',
  '.m3u8': 'application/vnd.apple.mpegurl',
  '.ts': 'video/mp2t',
};

function ffmpeg(args: string[]) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args]);
}

// Four seconds of a test picture with a keyframe every second: an H.264 MP4, a VP9 WebM and the
// MP4's HLS rendition.
function makeFixtures(dir: string) {
  const source = ['-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=25', '-t', '4'];
  ffmpeg([
    ...source,
    '-c:v',
    'libx264',
    '-preset',
    'ultrafast',
    '-g',
    '25',
    '-pix_fmt',
    'yuv420p',
    join(dir, 'h264.mp4'),
  ]);
  ffmpeg([
    ...source,
    '-c:v',
    'libvpx-vp9',
    '-deadline',
    'realtime',
    '-cpu-used',
    '8',
    '-g',
    '25',
    join(dir, 'vp9.webm'),
  ]);
  mkdirSync(join(dir, 'hls'));
  ffmpeg([
    '-i',
    join(dir, 'h264.mp4'),
    '-c',
    'copy',
    '-f',
    'hls',
    '-hls_time',
    '1',
    '-hls_playlist_type',
    'vod',
    join(dir, 'hls', 'index.m3u8'),
  ]);
}

function sendFile(file: string, range: string | undefined, response: ServerResponse) {
  const size = statSync(file).size;
  const headers = { 'Content-Type': kTypes[extname(file)] ?? 'application/octet-stream', 'Accept-Ranges': 'bytes' };
  const wanted = range ? /^bytes=(\d*)-(\d*)$/.exec(range) : null;
  if (!wanted) {
    response.writeHead(200, { ...headers, 'Content-Length': size });
    createReadStream(file).pipe(response);
    return;
  }
  const start = wanted[1] === '' ? Math.max(0, size - Number(wanted[2])) : Number(wanted[1]);
  const end = wanted[1] !== '' && wanted[2] !== '' ? Math.min(size - 1, Number(wanted[2])) : size - 1;
  response.writeHead(206, {
    ...headers,
    'Content-Length': end - start + 1,
    'Content-Range': `bytes ${start}-${end}/${size}`,
  });
  createReadStream(file, { start, end }).pipe(response);
}

export interface Media {
  route: ExtraRoute;
  // Paths of the requests the stand-in server saw, in order.
  requests: string[];
}

// For one test file: the fixtures in a temporary folder, removed after its tests.
export function useMedia(): Media {
  let dir = '';
  const held: ServerResponse[] = [];
  const requests: string[] = [];
  beforeAll(() => {
    dir = mkdtempSync(join(tmpdir(), 'pw-media-'));
    makeFixtures(dir);
  });
  afterAll(() => {
    for (const response of held) response.destroy();
    rmSync(dir, { recursive: true, force: true });
  });
  const route: ExtraRoute = (request, response) => {
    const path = new URL(request.url ?? '/', 'http://x').pathname;
    if (!path.startsWith('/tok/')) return false;
    requests.push(path);
    const [, , kind, ...rest] = path.split('/');
    let file = '';
    const name = basename(decodeURIComponent(rest.join('/')));
    if (kind === 'vfile' && name.startsWith('held')) {
      held.push(response);
      return true;
    }
    if (kind === 'vfile') file = join(dir, name);
    else if (kind === 'hls') file = join(dir, 'hls', name);
    if (file === '' || !existsSync(file)) response.writeHead(404).end();
    else sendFile(file, request.headers.range, response);
    return true;
  };
  return { route, requests };
}
