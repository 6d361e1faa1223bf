// The real application under Xvfb, driven by WebKitWebDriver: the page in the real webview, a scan
// of real photos with the generated stand-in model, a regroup, and settings kept across a restart.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { Driver, startXvfb, within, type Session } from './driver';

const app = process.env.PAIRWICK_APP ?? '';
const samples = process.env.PAIRWICK_SAMPLES ?? '';
const models = process.env.PAIRWICK_TEST_MODELS ?? '';
const output = process.env.PAIRWICK_TEST_OUTPUT ?? join(tmpdir(), 'pairwick-web-test-output');
const portalStandIn = process.env.PAIRWICK_PORTAL_STAND_IN ?? '';

let x: Awaited<ReturnType<typeof startXvfb>>;
let home: string;
let photos: string;
let videos: string;
// The tests' own session bus: nothing is started on the X server's display for the desktop's.
let sessionBus: ChildProcess | undefined;
let sessionBusAddress = '';

// The program's data folder in the tests' home.
const dataFolder = () => join(home, '.local', 'share', 'com.noxaria.desktop');

// The stand-in model goes where the program looks for its models when it runs from the build.
function provideModel() {
  const folder = join(dirname(app), 'models');
  const model = join(folder, 'siglip_vision.onnx');
  if (existsSync(model)) return;
  mkdirSync(folder, { recursive: true });
  symlinkSync(join(models, 'thumb768_padded.onnx'), model);
}

// Exact copies, a smaller re-encode and unrelated photos.
function makePhotos(folder: string) {
  mkdirSync(folder, { recursive: true });
  for (const name of [
    'astronaut.png',
    'chelsea.png',
    'coffee.png',
    'camera.png',
    'motorcycle_left.png',
    'motorcycle_right.png',
  ])
    copyFileSync(join(samples, name), join(folder, name));
  copyFileSync(join(samples, 'astronaut.png'), join(folder, 'astronaut copy.png'));
  execFileSync('convert', [
    join(samples, 'chelsea.png'),
    '-resize',
    '70%',
    '-quality',
    '85',
    join(folder, 'chelsea small.jpg'),
  ]);
}

// A short H.264 clip and its exact copy, so the scan groups them.
function makeVideos(folder: string) {
  mkdirSync(folder, { recursive: true });
  execFileSync('ffmpeg', [
    '-v',
    'error',
    '-y',
    '-f',
    'lavfi',
    '-i',
    'testsrc2=size=320x240:rate=25',
    '-f',
    'lavfi',
    '-i',
    'sine',
    '-t',
    '6',
    '-c:v',
    'libx264',
    '-preset',
    'ultrafast',
    '-pix_fmt',
    'yuv420p',
    '-c:a',
    'aac',
    join(folder, 'clip.mp4'),
  ]);
  copyFileSync(join(folder, 'clip.mp4'), join(folder, 'clip copy.mp4'));
}

function environment(lang: string, extra: NodeJS.ProcessEnv = {}): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = {
    DBUS_SESSION_BUS_ADDRESS: sessionBusAddress,
    // GTK's accessibility bridge off: its calls to the accessibility bus block the window's thread
    // while the bus starts, and no test reads the accessible tree.
    NO_AT_BRIDGE: '1',
    ...extra,
    HOME: home,
    TMPDIR: join(home, 'tmp'),
    PATH: '/usr/bin:/bin',
    DISPLAY: x.display,
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    LANG: lang,
  };
  try {
    execFileSync('bwrap', ['--ro-bind', '/', '/', 'true'], { stdio: 'ignore' });
  } catch {
    env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = '1';
  }
  return env;
}

// One start of the program under a driver with `lang`; the session ends (and the program with
// it) when `body` is done.
async function withApp(lang: string, body: (session: Session) => Promise<void>, extra: NodeJS.ProcessEnv = {}) {
  starts += 1;
  const driver = await Driver.start(
    environment(lang, extra),
    join(output, `program-${starts}.log`),
    join(dataFolder(), '.instance.lock'),
  );
  current = driver;
  try {
    const session = await driver.session(app, ['--automation']);
    await session.waitFor("return document.querySelector('.app-header') !== null");
    await body(session);
  } finally {
    await driver.stop();
  }
}

// The driver of the start under way. A test that fails half-way (at its time limit, say) has not
// reached its `finally`: its program is ended here, or every later start in the same home would
// hand over to it and never reach the driver.
let current: Driver | undefined;
// How many starts there were, for the names of their logs.
let starts = 0;

afterEach(async () => {
  const driver = current;
  current = undefined;
  await driver?.stop();
});

// Waits until the file `path`, or a file in the folder `path`, holds `text` (UTF-8 or UTF-16, as
// WebKit's storage keeps values); the limit only turns a write that never comes into a failure.
async function waitForStoredText(path: string, text: string, limitMs = 180_000) {
  const forms = [Buffer.from(text, 'utf8'), Buffer.from(text, 'utf16le')];
  const holds = (at: string): boolean => {
    if (!existsSync(at)) return false;
    if (!statSync(at).isDirectory()) {
      const bytes = readFileSync(at);
      return forms.some((form) => bytes.includes(form));
    }
    return readdirSync(at).some((name) => holds(join(at, name)));
  };
  const end = Date.now() + limitMs;
  while (!holds(path)) {
    if (Date.now() > end) throw new Error(`no file at ${path} holds ${text}`);
    await new Promise((done) => setTimeout(done, 100));
  }
}

// The screen of the X server (the driver's own screenshot does not answer in this mode).
function screenshot(name: string) {
  execFileSync('import', ['-display', x.display, '-window', 'root', join(output, name)]);
}

// Each group's file names, sorted, '|' between names and ' / ' between groups.
const groupsScript = `const groups = [];
  for (const row of document.querySelectorAll('.results-table tbody tr')) {
    if (row.classList.contains('group-row')) groups.push([]);
    else if (row.classList.contains('file-row')) groups[groups.length - 1].push(row.querySelector('.file-name').textContent);
  }
  return groups.map((names) => names.sort().join('|')).sort().join(' / ')`;

beforeAll(async () => {
  expect(app, 'PAIRWICK_APP names the program').not.toBe('');
  x = await startXvfb();
  home = mkdtempSync(join(tmpdir(), 'pairwick-app-'));
  mkdirSync(join(home, 'tmp'), { mode: 0o700 });
  photos = join(home, 'photos');
  makePhotos(photos);
  videos = join(home, 'видео');
  makeVideos(videos);
  provideModel();
  mkdirSync(output, { recursive: true });
  ({ bus: sessionBus, address: sessionBusAddress } = await startBus());
});

afterAll(async () => {
  sessionBus?.kill();
  await x?.stop();
  if (home) rmSync(home, { recursive: true, force: true });
});

describe('the real window', () => {
  it('scans typed folder of photos, shows progress and groups, and regroups on a threshold change', async () => {
    await withApp('de_AT.UTF-8', async (session) => {
      expect(await session.title()).toBe('Pairwick');
      expect(await session.execute('return navigator.languages')).toEqual(['de-AT']);
      expect(await session.text('.btn-start')).toBe('Scan starten');
      expect(await session.text('.brand-title')).toBe('Pair');
      expect(await session.text('.brand-subtitle')).toBe('wick');
      // The page scheme serves the style sheet with its type, so its rules apply.
      const style = await session.executeAsync<[string | null, string]>(
        `const done = arguments[0];
         const sheet = [...document.querySelectorAll('link[rel=stylesheet]')].pop().href;
         fetch(sheet).then((answer) => done([answer.headers.get('content-type'),
           getComputedStyle(document.querySelector('.app-header')).display]));`,
      );
      expect(style[0]).toBe('text/css; charset=utf-8');
      expect(style[1]).toBe('flex');

      await session.click('.language-menu select');
      await session.execute(`
        const select = document.querySelector('.language-menu select');
        const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set;
        set.call(select, 'EN');
        select.dispatchEvent(new Event('change', { bubbles: true }));
        return 1;`);
      expect(await session.text('.btn-start')).toBe('Start Scan');

      await session.type('#folder-a', photos);
      await session.click('[data-kind="videos"]');
      // Every progress text the panel shows, from the start on.
      await session.execute(`
        window.__seen = [];
        new MutationObserver(() => {
          for (const element of document.querySelectorAll('.progress-message, .progress-count'))
            window.__seen.push(element.textContent);
        }).observe(document.body, { subtree: true, childList: true, characterData: true });
        return 1;`);
      await session.click('.btn-start');
      await session.waitFor(
        "return document.querySelector('.app').dataset.scanning === 'false' && document.querySelector('.group-row') !== null",
        180_000,
      );
      const seen = await session.execute<string[]>('return window.__seen');
      expect(seen.some((text) => /^\d+ \/ \d+$/.test(text))).toBe(true);
      expect(
        seen.some((text) => /^(Indexing directories|Processing: |Vectorizing files|Clustering duplicates)/.test(text)),
      ).toBe(true);

      const before = await session.execute<string>(groupsScript);
      expect(before).toContain('astronaut copy.png|astronaut.png');
      await session.click('[data-tab="scan"]');
      screenshot('scan-panel.png');

      // Exact copies only: the regroup keeps the copy pair and drops the looser pairs.
      await session.click('[data-preset="strict"]');
      const after = await session.waitFor<string>(
        `const groups = (() => { ${groupsScript} })();
         return document.querySelector('[data-testid=threshold-value]').textContent === '95%' && groups !== arguments[0] ? groups : null;`,
        180_000,
        [before],
      );
      expect(after).not.toBe(before);
      expect(after).toContain('astronaut copy.png|astronaut.png');
      screenshot('scan-panel-regrouped.png');
      // Settings are written when they change, by WebKit's storage in its own time: the program
      // ends once the chosen preset is on disk.
      await waitForStoredText(join(dataFolder(), 'webview'), 'strict');
    });
  });

  it('keeps the settings of the last run across a restart', async () => {
    await withApp('sv_SE.UTF-8', async (session) => {
      expect(await session.execute('return navigator.languages')).toEqual(['sv-SE']);
      // English was chosen in the menu last time, and stays chosen.
      expect(await session.text('.btn-start')).toBe('Start Scan');
      expect(await session.execute("return document.querySelector('#folder-a').value")).toBe(photos);
      expect(await session.execute(`return document.querySelector('[data-kind="videos"]').checked`)).toBe(false);
      expect(await session.text('[data-testid=threshold-value]')).toBe('95%');
      expect(await session.execute("return localStorage.getItem('nx_preset')")).toBe('strict');
    });
  });

  it('plays a scanned video from the media server', async () => {
    await withApp('en_US.UTF-8', async (session) => {
      await session.type('#folder-a', videos);
      if (!(await session.execute<boolean>(`return document.querySelector('[data-kind="videos"]').checked`)))
        await session.click('[data-kind="videos"]');
      await session.click('.btn-start');
      await session.waitFor(
        "return document.querySelector('.app').dataset.scanning === 'false' && document.querySelector('.group-row') !== null",
        180_000,
      );
      const clip = join(videos, 'clip.mp4');
      // The page's own player path: the base URL from the native side, the path as one segment.
      const played = await session.executeAsync<[string, number | string]>(
        `const [path, done] = arguments;
         window.__PAIRWICK__.invoke('get_hls_base_url', {}).then((base) => {
           const video = document.createElement('video');
           video.muted = true;
           video.addEventListener('error', () => done([base, 'error ' + video.error.code]));
           video.src = base + '/vfile/' + encodeURIComponent(path);
           document.body.append(video);
           video.play().catch((error) => done([base, String(error)]));
           const check = () => (video.currentTime > 1 ? done([base, video.currentTime]) : setTimeout(check, 100));
           check();
         });`,
        [clip],
      );
      expect(played[0]).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/);
      expect(played[1]).toBeGreaterThan(1);
      // The "stream" scheme reads a window of the same file for the page's fetches.
      const streamed = await session.executeAsync<[number, string | null, number]>(
        `const [path, done] = arguments;
         fetch('stream://localhost/' + encodeURIComponent(path), { headers: { Range: 'bytes=100-199' } })
           .then(async (answer) => done([answer.status, answer.headers.get('content-range'),
             (await answer.arrayBuffer()).byteLength]))
           .catch((error) => done([0, String(error), 0]));`,
        [clip],
      );
      expect(streamed).toEqual([206, expect.stringMatching(/^bytes 100-199\/\d+$/), 100]);
    });
  });
});

// A line the child prints on its standard output.
function nextLine(child: ChildProcess): Promise<string> {
  return new Promise((resolve, reject) => {
    let text = '';
    const read = (chunk: Buffer) => {
      text += chunk.toString();
      const end = text.indexOf('\n');
      if (end < 0) return;
      child.stdout!.off('data', read);
      resolve(text.slice(0, end));
    };
    child.stdout!.on('data', read);
    child.once('exit', () => reject(new Error('the child ended before it printed a line')));
  });
}

// A private session bus.
async function startBus() {
  const bus = spawn('/usr/bin/dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  return { bus, address: await nextLine(bus) };
}

// A private session bus with the stand-in portal on it, started with `args`.
async function startPortal(args: string[]) {
  const { bus, address } = await startBus();
  const portal = spawn(portalStandIn, args, {
    env: { DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  expect(await nextLine(portal)).toBe('READY');
  return { bus, portal, address };
}

describe('the desktop colour scheme', () => {
  let bus: ChildProcess | undefined;
  let portal: ChildProcess | undefined;
  let address = '';

  // A private session bus with a stand-in settings portal that says "prefer light".
  beforeAll(async () => {
    expect(portalStandIn, 'PAIRWICK_PORTAL_STAND_IN names the stand-in portal').not.toBe('');
    ({ bus, portal, address } = await startPortal(['--scheme', '2']));
  });

  afterAll(() => {
    portal?.kill();
    bus?.kill();
  });

  const change = async (scheme: string) => {
    const changed = nextLine(portal!);
    portal!.stdin!.write(`${scheme}\n`);
    expect(await changed).toBe('CHANGED');
  };

  it('switches the page in "system" mode as the desktop switches, without a reload', async () => {
    // GTK's own preference, for when the desktop states none: dark.
    mkdirSync(join(home, '.config', 'gtk-3.0'), { recursive: true });
    writeFileSync(
      join(home, '.config', 'gtk-3.0', 'settings.ini'),
      '[Settings]\ngtk-application-prefer-dark-theme=1\n',
    );
    await withApp(
      'en_US.UTF-8',
      async (session) => {
        const state = `const root = document.documentElement;
          return [root.dataset.theme, matchMedia('(prefers-color-scheme: dark)').matches,
            getComputedStyle(document.body).backgroundColor, window.__sameDocument === true].join(' ');`;
        const until = (wanted: string) =>
          session.waitFor<string>(`return (() => { ${state} })() === arguments[0]`, 20_000, [wanted]);
        expect(await session.execute("return localStorage.getItem('nx_pv_mode') ?? 'system'")).toBe('system');
        await until('light-slate false rgb(244, 245, 247) false');
        // Marks this document: a reload would lose the mark.
        await session.execute('window.__sameDocument = true; return 1');

        await change('1');
        await until('dark-slate true rgb(15, 16, 19) true');
        screenshot('desktop-dark.png');
        await change('2');
        await until('light-slate false rgb(244, 245, 247) true');
        // No preference from the desktop: GTK's own stands.
        await change('0');
        await until('dark-slate true rgb(15, 16, 19) true');
        expect(await session.execute("return localStorage.getItem('nx_boot_theme')")).toBe('dark-slate');
      },
      { DBUS_SESSION_BUS_ADDRESS: address },
    );
  });
});

// Whether a <video> element of the real webview plays (and seeks in) the file at `path`, loaded
// through the asset endpoint.
const playsScript = `const path = arguments[0], done = arguments[arguments.length - 1];
  const video = document.createElement('video');
  video.muted = true;
  let over = false, seeking = false;
  const end = (played) => { if (over) return; over = true; video.pause(); video.remove(); done(played); };
  video.addEventListener('error', () => end(false));
  video.addEventListener('timeupdate', () => {
    if (!seeking && video.currentTime > 0.3 && video.videoWidth > 0) { seeking = true; video.currentTime = 1.5; }
  });
  video.addEventListener('seeked', () => end(Math.abs(video.currentTime - 1.5) < 0.5));
  setTimeout(() => end(false), 60000);
  video.src = window.__PAIRWICK__.convertFileSrc(path);
  document.body.appendChild(video);
  video.play().catch(() => {});`;

const invokeScript = `const done = arguments[arguments.length - 1];
  window.__PAIRWICK__.invoke(arguments[0], arguments[1]).then(done, (error) => done({ error: String(error) }));`;

describe('videos the webview plays as they are', () => {
  const h264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'];
  const vp9 = ['-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-cpu-used', '8'];
  // Name, video encoder and its options, audio encoder, and output options.
  const fixtures: [string, string[], string[], string[]][] = [
    ['faststart.mp4', h264, ['-c:a', 'aac'], ['-movflags', '+faststart']],
    ['CLIP.MP4', h264, ['-c:a', 'aac'], []],
    ['clip.mov', h264, ['-c:a', 'aac'], []],
    ['clip.m4v', h264, ['-c:a', 'aac'], []],
    ['clip.3gp', h264, ['-c:a', 'aac'], []],
    ['h264.mkv', h264, ['-c:a', 'aac'], []],
    ['clip.ts', h264, ['-c:a', 'aac'], []],
    ['clip.m2ts', h264, ['-c:a', 'aac'], ['-f', 'mpegts']],
    ['transport stream.mp4', h264, ['-c:a', 'aac'], ['-f', 'mpegts']],
    ['hevc.mp4', ['-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'log-level=error'], ['-c:a', 'aac'], []],
    ['vp8.webm', ['-c:v', 'libvpx'], ['-c:a', 'libvorbis'], []],
    ['vp9.webm', vp9, ['-c:a', 'libopus'], []],
    ['av1.webm', ['-c:v', 'libaom-av1', '-cpu-used', '8'], ['-c:a', 'libopus'], []],
    ['mpeg4.mkv', ['-c:v', 'mpeg4'], ['-c:a', 'aac'], []],
    ['mpeg4.avi', ['-c:v', 'mpeg4'], ['-c:a', 'libmp3lame'], []],
    ['mjpeg.avi', ['-c:v', 'mjpeg'], ['-c:a', 'pcm_s16le'], []],
    ['mpeg2.mpg', ['-c:v', 'mpeg2video'], ['-c:a', 'mp2'], []],
    ['theora.ogv', ['-c:v', 'libtheora'], ['-c:a', 'libvorbis'], []],
    ['flv1.flv', ['-c:v', 'flv1'], ['-c:a', 'libmp3lame'], []],
    ['prores.mov', ['-c:v', 'prores_ks'], ['-c:a', 'pcm_s16le'], []],
    ['ffv1.mkv', ['-c:v', 'ffv1'], ['-c:a', 'pcm_s16le'], []],
    ['wmv2.wmv', ['-c:v', 'wmv2'], ['-c:a', 'wmav2'], []],
    ['h264.wmv', h264, ['-c:a', 'wmav2'], []],
  ];
  let videos: string;

  beforeAll(() => {
    videos = join(home, 'tmp', 'videos');
    mkdirSync(videos, { recursive: true });
    for (const [name, video, audio, output] of fixtures)
      execFileSync('ffmpeg', [
        ...['-hide_banner', '-loglevel', 'error', '-y'],
        ...['-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=25', '-f', 'lavfi', '-i', 'sine', '-t', '3'],
        ...video,
        ...audio,
        ...output,
        join(videos, name),
      ]);
  });

  it('answers is_video_native as the webview plays each file, and copies what a copy makes play', async () => {
    await withApp('en_US.UTF-8', async (session) => {
      const answers: string[] = [];
      const played: string[] = [];
      for (const [name] of fixtures) {
        const path = join(videos, name);
        const native = await session.executeAsync<boolean>(invokeScript, ['is_video_native', { path }]);
        answers.push(`${name}: ${native}`);
        played.push(`${name}: ${await session.executeAsync<boolean>(playsScript, [path])}`);
      }
      expect(answers).toEqual(played);
      // The set itself: everything here plays but WMV.
      expect(answers.filter((line) => line.endsWith('false'))).toEqual(['wmv2.wmv: false', 'h264.wmv: false']);

      // A stream copy makes the H.264 of a WMV file play; nothing makes WMV video play.
      const copy = await session.executeAsync<string | null>(invokeScript, [
        'ensure_playable_mp4',
        { path: join(videos, 'h264.wmv') },
      ]);
      expect(copy).toMatch(/\/nx_mp4_cache\/[0-9a-f]{64}\.mp4$/);
      expect(await session.executeAsync<boolean>(playsScript, [copy])).toBe(true);
      expect(
        await session.executeAsync(invokeScript, ['ensure_playable_mp4', { path: join(videos, 'wmv2.wmv') }]),
      ).toBe(null);
      expect(
        await session.executeAsync(invokeScript, ['ensure_playable_mp4', { path: join(videos, 'faststart.mp4') }]),
      ).toBe(null);
    });
  });
});

// Exact copies under the names copies get.
function makeCopies(folder: string, sets: [string, string[]][]) {
  mkdirSync(folder, { recursive: true });
  for (const [sample, names] of sets) for (const name of names) copyFileSync(join(samples, sample), join(folder, name));
}

// The empty state once every group is resolved, or the error toasts if the operation failed.
const resolvedScript = `const errors = [...document.querySelectorAll('.toast.error .toast-text')].map((t) => t.textContent);
  return errors.length > 0 ? errors.join(' | ') : (document.querySelector('.empty-title')?.textContent ?? null)`;

const rowsScript = (selector: string) =>
  `return [...document.querySelectorAll('.file-row${selector}')].map((row) => row.dataset.path).sort()`;

describe('deleting and moving the marked files', () => {
  let bus: ChildProcess | undefined;
  let portal: ChildProcess | undefined;
  let address = '';
  let moved = '';

  // A private session bus whose stand-in portal answers the folder chooser with `moved`.
  beforeAll(async () => {
    moved = join(home, 'moved');
    mkdirSync(moved);
    ({ bus, portal, address } = await startPortal(['--pick', moved]));
  });

  afterAll(() => {
    portal?.kill();
    bus?.kill();
  });

  // Scans `folder` with the exact-copies preset and accepts the proposed marks; gives back the
  // marked and the kept paths.
  async function scanAndMark(session: Session, folder: string): Promise<{ marked: string[]; kept: string[] }> {
    await session.click('[data-tab="scan"]');
    await session.type('#folder-a', folder);
    await session.click('[data-preset="strict"]');
    await session.click('.btn-start');
    await session.waitFor(
      "return document.querySelector('.app').dataset.scanning === 'false' && document.querySelector('.group-row') !== null",
      180_000,
    );
    await session.click('.btn-auto-select');
    return {
      marked: await session.execute<string[]>(rowsScript('.marked-delete')),
      kept: await session.execute<string[]>(rowsScript('.keep-best')),
    };
  }

  it('moves the accepted marks to the freedesktop Trash and keeps the proposed files', async () => {
    const trashing = join(home, 'trashing');
    makeCopies(trashing, [
      ['astronaut.png', ['astronaut.png', 'astronaut copy.png', 'astronaut (1).png']],
      ['coffee.png', ['coffee.png', 'coffee_kopie.png']],
    ]);
    await withApp(
      'en_US.UTF-8',
      async (session) => {
        const first = await scanAndMark(session, trashing);
        expect(first.marked.map((path) => basename(path))).toEqual([
          'astronaut (1).png',
          'astronaut copy.png',
          'coffee_kopie.png',
        ]);
        expect(first.kept).toEqual([join(trashing, 'astronaut.png'), join(trashing, 'coffee.png')]);
        await session.click('.btn-delete-selected');
        // The sentence, the names and the size, drawn one under the other in the webview.
        const lines = await session.waitFor<{ text: string; left: number; top: number; bottom: number }[]>(
          `const lines = [...document.querySelectorAll('.confirm-message .confirm-line')].map((line) => {
            const box = line.getBoundingClientRect();
            return { text: line.textContent, left: box.left, top: box.top, bottom: box.bottom };
          });
          return lines.length > 0 ? lines : null;`,
        );
        expect(lines.map((line) => line.text)).toEqual([
          expect.stringMatching(/^Delete 3 files — 60% of the scanned library\?/),
          expect.stringMatching(/^[^,]+\.png, [^,]+\.png, [^,]+\.png$/),
          expect.stringMatching(/^\d+(\.\d)? (B|KB|MB)$/),
        ]);
        for (let i = 1; i < lines.length; i += 1) {
          expect(lines[i].top).toBeGreaterThanOrEqual(lines[i - 1].bottom);
          expect(lines[i].left).toBe(lines[0].left);
        }
        await session.click('.confirm-dialog .btn-success');
        expect(await session.waitFor(resolvedScript)).toBe('No duplicates left');
        expect(await session.text('.toast.success .toast-text')).toMatch(
          /^Selected files moved to Trash successfully \(3 files, \d+(\.\d)? (B|KB|MB)\)$/,
        );
        screenshot('after-trash.png');

        const trash = join(home, '.local', 'share', 'Trash');
        expect(readdirSync(join(trash, 'files')).sort()).toEqual(first.marked.map((path) => basename(path)).sort());
        for (const path of first.marked) {
          expect(existsSync(path)).toBe(false);
          const info = readFileSync(join(trash, 'info', `${basename(path)}.trashinfo`), 'utf8');
          expect(decodeURIComponent(/^Path=(.*)$/m.exec(info)![1])).toBe(path);
        }
        const original = readFileSync(join(samples, 'astronaut.png'));
        expect(readFileSync(join(trashing, 'astronaut.png')).equals(original)).toBe(true);
        expect(readdirSync(trashing).sort()).toEqual(['astronaut.png', 'coffee.png']);
      },
      { DBUS_SESSION_BUS_ADDRESS: address },
    );
  });

  // Told to use portals, GTK asks the desktop's portal for the folder: the stand-in answers it.
  // (GIO then sends Trash requests to the portal too, hence the separate start.)
  it('moves exactly the marked files into the folder the native chooser gives', async () => {
    const moving = join(home, 'moving');
    makeCopies(moving, [
      ['camera.png', ['camera.png', 'camera copy.png']],
      ['chelsea.png', ['chelsea.png', 'chelsea (2).png', 'Copy of chelsea.png']],
    ]);
    await withApp(
      'en_US.UTF-8',
      async (session) => {
        const second = await scanAndMark(session, moving);
        expect(second.marked.map((path) => basename(path))).toEqual([
          'Copy of chelsea.png',
          'camera copy.png',
          'chelsea (2).png',
        ]);
        // Ctrl+O: the native folder chooser, answered by the desktop's portal.
        const picked = nextLine(portal!);
        await session.execute(
          "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'o', ctrlKey: true })); return 1",
        );
        expect(await within(picked, 120_000, 'folder request at the portal')).toBe('PICKED');
        expect(await session.waitFor(resolvedScript)).toBe('No duplicates left');
        expect(readdirSync(moved).sort()).toEqual(second.marked.map((path) => basename(path)).sort());
        expect(readdirSync(moving).sort()).toEqual(['camera.png', 'chelsea.png']);
        expect(readFileSync(join(moved, 'camera copy.png')).equals(readFileSync(join(samples, 'camera.png')))).toBe(
          true,
        );
      },
      { DBUS_SESSION_BUS_ADDRESS: address, GTK_USE_PORTAL: '1' },
    );
  });
});

// A PDF of `pages` A4 pages, each filled with its own grey.
function makePdf(pages: number): Buffer {
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>'];
  const kids = Array.from({ length: pages }, (_, i) => `${3 + 2 * i} 0 R`).join(' ');
  objects.push(`<< /Type /Pages /Kids [${kids}] /Count ${pages} >>`);
  for (let i = 0; i < pages; i += 1) {
    const content = `${((i + 1) / (pages + 1)).toFixed(2)} g 40 40 515 762 re f`;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents ${4 + 2 * i} 0 R >>`);
    objects.push(`<< /Length ${content.length} >>\nstream\n${content}\nendstream`);
  }
  let text = '%PDF-1.4\n';
  const offsets: number[] = [];
  objects.forEach((body, i) => {
    offsets.push(text.length);
    text += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = text.length;
  text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  text += offsets.map((offset) => `${String(offset).padStart(10, '0')} 00000 n \n`).join('');
  text += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(text, 'latin1');
}

describe('the inspector and the compare view', () => {
  let mixed = '';
  const at = (name: string) => join(mixed, name);
  const row = (name: string) => `.file-row[data-path="${at(name)}"] .file-name`;
  // A click on a file's row, scrolled into view first.
  const pick = async (session: Session, name: string) => {
    await session.execute(`document.querySelector(arguments[0]).scrollIntoView({ block: 'center' }); return 1`, [
      row(name),
    ]);
    await session.click(row(name));
  };

  // Copies of a PDF, a tone, a text, two photos and a clip: one group each.
  beforeAll(() => {
    mixed = join(home, 'mixed');
    makeCopies(mixed, [
      ['astronaut.png', ['astronaut.png', 'astronaut copy.png']],
      ['coffee.png', ['coffee.png', 'coffee copy.png']],
    ]);
    writeFileSync(at('report.pdf'), makePdf(3));
    copyFileSync(at('report.pdf'), at('report copy.pdf'));
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=4', at('tone.wav')]);
    copyFileSync(at('tone.wav'), at('tone copy.wav'));
    writeFileSync(at('notes.txt'), 'Shopping list\nmilk\nbread\n');
    copyFileSync(at('notes.txt'), at('notes copy.txt'));
    copyFileSync(join(videos, 'clip.mp4'), at('clip.mp4'));
    copyFileSync(join(videos, 'clip.mp4'), at('clip copy.mp4'));
  });

  it('pages a PDF, plays a tone, shows texts, and applies the compare view to its group only', async () => {
    await withApp('en_US.UTF-8', async (session) => {
      await session.click('[data-tab="scan"]');
      await session.type('#folder-a', mixed);
      for (const kind of ['photos', 'videos', 'audio', 'docs', 'others'])
        if (!(await session.execute<boolean>(`return document.querySelector('[data-kind="${kind}"]').checked`)))
          await session.click(`[data-kind="${kind}"]`);
      await session.click('[data-preset="strict"]');
      await session.click('.btn-start');
      await session.waitFor(
        "return document.querySelector('.app').dataset.scanning === 'false' && document.querySelector('.group-row') !== null",
        180_000,
      );

      // The document reader pages through the native side's pages.
      await pick(session, 'report.pdf');
      expect(await session.waitFor<string>("return document.querySelector('.doc-page-number')?.textContent")).toBe(
        '1 / 3',
      );
      // The number moves at once, the picture once the native side has drawn the page.
      const page = (n: number, before: string | null) =>
        session.waitFor<string>(
          `const image = document.querySelector('.doc-page-image');
           return document.querySelector('.doc-page-number').textContent === '${n} / 3' && image?.complete &&
             image.naturalWidth > 0 && image.src !== arguments[0] ? image.src : null`,
          180_000,
          [before],
        );
      const first = await page(1, null);
      await session.click('.doc-next');
      const second = await page(2, first);
      expect(second.startsWith('data:image/jpeg;base64,')).toBe(true);
      screenshot('inspector-document.png');

      // The tone plays through the asset URL.
      await pick(session, 'tone.wav');
      await session.click('.audio-play');
      expect(
        await session.waitFor<number>(
          "const audio = document.querySelector('.audio-card audio'); return audio.currentTime > 0.5 ? audio.currentTime : 0",
          30_000,
        ),
      ).toBeGreaterThan(0.5);

      // Both texts of their group side by side.
      await session.execute(
        `const group = [...document.querySelectorAll('.group-row')].find((element) =>
           element.nextElementSibling?.dataset.path?.endsWith('.txt'));
         group.click(); return 1;`,
      );
      const texts = await session.waitFor<string[]>(
        `const texts = [...document.querySelectorAll('.preview-cell pre.text-preview')].map((pre) => pre.textContent);
         return texts.length === 2 ? texts : null`,
      );
      expect(texts).toEqual(['Shopping list\nmilk\nbread\n', 'Shopping list\nmilk\nbread\n']);
      screenshot('inspector-texts.png');

      // A mark in another group, then the compare view of the photo group applies its own marks only.
      await session.execute(
        `document.querySelector('.file-row[data-path="${at('coffee copy.png')}"]')
           .dispatchEvent(new MouseEvent('dblclick', { bubbles: true })); return 1;`,
      );
      await pick(session, 'astronaut.png');
      await session.execute(
        "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'p', ctrlKey: true })); return 1",
      );
      await session.waitFor("return document.querySelector('.compare-modal') !== null");
      expect(await session.text('.compare-page-label')).toBe('1 / 1');
      await session.click(`.compare-card[data-path="${at('astronaut copy.png')}"] .compare-mark input`);
      await session.click('.compare-mode-choice:nth-child(2) input');
      await session.waitFor(
        "return [...document.querySelectorAll('.compare-card img')].every((image) => image.complete && image.naturalWidth > 0)",
      );
      screenshot('compare-view.png');
      await session.click('.compare-apply');
      expect(await session.text('.confirm-message')).toContain('Delete 1 file PERMANENTLY?');
      await session.click('.confirm-dialog .btn-primary');
      await session.waitFor("return document.querySelector('.compare-modal') === null");
      expect(existsSync(at('astronaut copy.png'))).toBe(false);
      expect(existsSync(at('astronaut.png'))).toBe(true);
      expect(existsSync(at('coffee copy.png'))).toBe(true);

      // The two clips play side by side as one mosaic stream.
      await pick(session, 'clip.mp4');
      await session.execute(
        "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'p', ctrlKey: true })); return 1",
      );
      await session.waitFor("return document.querySelector('.compare-mosaic video.composite-video') !== null", 180_000);
      await session.click('.compare-play');
      const time = await session.waitFor<number>(
        `const video = document.querySelector('.compare-mosaic video.composite-video');
         return video && !video.paused && video.currentTime > 1 ? video.currentTime : 0`,
        180_000,
      );
      expect(time).toBeGreaterThan(1);
      screenshot('compare-videos.png');
    });
  });
});

// Three copies of an H.264 MP4 (one group, played as a mosaic) and two of an HEVC Matroska file,
// which the webview cannot decode, so it plays through the HLS transcoder.
function makePlayerVideos(folder: string) {
  mkdirSync(folder, { recursive: true });
  // Different pictures, so that the two kinds of file make two groups.
  const source = (picture: string) => ['-v', 'error', '-y', '-f', 'lavfi', '-i', picture, '-f', 'lavfi', '-i'];
  execFileSync('ffmpeg', [
    ...source('testsrc2=size=320x240:rate=25'),
    'sine=frequency=440',
    '-t',
    '8',
    '-c:v',
    'libx264',
    '-preset',
    'ultrafast',
    '-pix_fmt',
    'yuv420p',
    '-c:a',
    'aac',
    join(folder, 'h264.mp4'),
  ]);
  copyFileSync(join(folder, 'h264.mp4'), join(folder, 'h264 copy.mp4'));
  copyFileSync(join(folder, 'h264.mp4'), join(folder, 'h264 again.mp4'));
  execFileSync('ffmpeg', [
    ...source('mandelbrot=size=320x240:rate=25'),
    'sine=frequency=660',
    '-t',
    '8',
    '-c:v',
    'libx265',
    '-preset',
    'ultrafast',
    '-x265-params',
    'log-level=error',
    '-pix_fmt',
    'yuv420p',
    '-c:a',
    'aac',
    join(folder, 'hevc.mkv'),
  ]);
  copyFileSync(join(folder, 'hevc.mkv'), join(folder, 'hevc copy.mkv'));
}

// The page's time of the video element under `selector` once it passed 1 s, and its source.
function playedScript(selector: string): string {
  return `const video = document.querySelector(${JSON.stringify(selector)});
    return video && video.currentTime > 1 ? [video.currentTime, video.src] : null;`;
}

// True once the mosaic under the element `arguments[0]` is drawn as the largest box inside its
// area (touching it on one side), and that area is the whole room the view gives the mosaic, at
// least 40 % of the window high.
const mosaicFillsScript = `const root = document.querySelector(arguments[0]);
  const area = root && root.querySelector('.composite-area');
  const box = root && root.querySelector('.composite-box');
  const room = root && root.querySelector('.compare-mosaic-media, .preview-mosaic');
  if (!area || !box || !room) return null;
  const a = area.getBoundingClientRect(), b = box.getBoundingClientRect(), r = room.getBoundingClientRect();
  const touches = Math.min(a.width - b.width, a.height - b.height) <= 1;
  const inside = b.width <= a.width + 1 && b.height <= a.height + 1 && b.width >= 100 && b.height >= 50;
  const fills = Math.abs(a.width - r.width) <= 1 && Math.abs(a.height - r.height) <= 1 && r.height >= 0.4 * innerHeight;
  return touches && inside && fills;`;

// Beside the inspector the table scrolls sideways and the driver finds its rows not
// interactable: a row is clicked from the page.
async function clickRow(session: Session, selector: string) {
  await session.execute(`document.querySelector(arguments[0]).click()`, [selector]);
}

describe('photos the webview cannot decode', () => {
  it("shows a JPEG and its HEIC copy side by side, the HEIC as the endpoint's JPEG", async () => {
    const folder = join(home, 'heic');
    mkdirSync(folder, { recursive: true });
    execFileSync('convert', [join(samples, 'astronaut.png'), join(folder, 'astronaut.jpg')]);
    execFileSync('heif-enc', ['-q', '90', join(folder, 'astronaut.jpg'), '-o', join(folder, 'astronaut.heic')]);
    await withApp('en_US.UTF-8', async (session) => {
      await session.click('[data-tab="scan"]');
      await session.type('#folder-a', folder);
      await session.click('.btn-start');
      await session.waitFor(
        "return document.querySelector('.app').dataset.scanning === 'false' && document.querySelector('.group-row') !== null",
        180_000,
      );
      await session.execute(`document.querySelector('.group-row .group-title').click(); return 1`);
      // Both pictures decoded by the webview: the HEIC arrives as the asset endpoint's JPEG copy.
      const sources = await session.waitFor<string[]>(
        `const images = [...document.querySelectorAll('.preview-cell img.preview-image')];
         return images.length === 2 && images.every((image) => image.complete && image.naturalWidth > 0)
           ? images.map((image) => image.src) : null`,
        180_000,
      );
      expect(sources.some((source) => source.endsWith('.heic'))).toBe(true);
      expect(sources.some((source) => source.endsWith('.jpg'))).toBe(true);
      screenshot('inspector-heic.png');
    });
  });
});

describe('the page players', () => {
  let folder: string;

  beforeAll(() => {
    folder = join(home, 'players');
    makePlayerVideos(folder);
  });

  it('plays an H.264 MP4 natively, an HEVC MKV through HLS and a group of three as a mosaic, logging no token', async () => {
    let token = '';
    await withApp(
      'en_US.UTF-8',
      async (session) => {
        await session.type('#folder-a', folder);
        if (!(await session.execute<boolean>(`return document.querySelector('[data-kind="videos"]').checked`)))
          await session.click('[data-kind="videos"]');
        await session.click('.btn-start');
        await session.waitFor(
          "return document.querySelector('.app').dataset.scanning === 'false' && document.querySelectorAll('.group-row').length === 2",
          180_000,
        );
        const base = await session.executeAsync<string>(
          `const done = arguments[0]; window.__PAIRWICK__.invoke('get_hls_base_url', {}).then(done);`,
        );
        token = base.split('/').pop()!;
        expect(token).toMatch(/^[0-9a-f]{32}$/);

        const mp4 = join(folder, 'h264.mp4');
        await clickRow(session, `.file-row[data-path="${mp4}"] .file-name`);
        await session.waitFor(
          `return document.querySelector('.inspector-pane .video-player[data-mode="native"] video')`,
        );
        await session.click('.inspector-pane .player-toggle');
        const [, nativeSource] = await session.waitFor<[number, string]>(
          playedScript('.inspector-pane video'),
          180_000,
        );
        // The file itself or its playable copy, from the media server's file route.
        expect(nativeSource.startsWith(`${base}/vfile/`)).toBe(true);

        const mkv = join(folder, 'hevc.mkv');
        await clickRow(session, `.file-row[data-path="${mkv}"] .file-name`);
        await session.waitFor(`return document.querySelector('.inspector-pane .video-player[data-mode="hls"] video')`);
        await session.click('.inspector-pane .player-toggle');
        const [, hlsSource] = await session.waitFor<[number, string]>(playedScript('.inspector-pane video'), 180_000);
        expect(hlsSource).toMatch(/^blob:/);
        expect(
          await session.execute(`return document.querySelector('.inspector-pane .video-player').dataset.mode`),
        ).toBe('hls');

        const group = await session.execute<string>(
          `let id = null;
           for (const row of document.querySelectorAll('.results-table tbody tr')) {
             if (row.classList.contains('group-row')) id = row.dataset.groupId;
             else if (row.dataset.path === arguments[0]) return id;
           }
           return null;`,
          [mp4],
        );
        await clickRow(session, `.group-row[data-group-id="${group}"] .group-title`);
        await session.waitFor(
          `return document.querySelectorAll('.inspector-pane .composite-cell').length === 3`,
          180_000,
        );
        await session.click('.inspector-pane .inspector-play');
        await session.waitFor(playedScript('.inspector-pane video.composite-video'), 180_000);
        screenshot('players-mosaic.png');
        // At the window's default size the mosaic fills the room its pane gives, in the inspector
        // and in the compare view.
        expect(await session.execute<number[]>('return [window.innerWidth, window.innerHeight]')).toEqual([1200, 800]);
        await session.waitFor(mosaicFillsScript, 30_000, ['.inspector-pane']);
        await session.execute(
          "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'p', ctrlKey: true })); return 1",
        );
        await session.waitFor(mosaicFillsScript, 90_000, ['.compare-modal']);
        screenshot('players-compare-mosaic.png');
        await session.execute(`window.dispatchEvent(new Event('pagehide'))`);
        // The page hands its log over on pagehide; the program ends once the log holds it.
        await waitForStoredText(join(dataFolder(), 'video_debug.log'), '[CMP-COMPOSITE] ready 3');
      },
      { NX_DEBUG_LOG: '1' },
    );
    const log = readFileSync(join(dataFolder(), 'video_debug.log'), 'utf8');
    expect(log).toContain('[HLS-START] v2 url=http://127.0.0.1:');
    expect(log).toContain('[CMP-COMPOSITE] ready 3');
    expect(log).not.toContain(token);
  });
});
