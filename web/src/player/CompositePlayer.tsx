// Several videos of a group as one synchronised picture: the native side encodes them side by
// side into one HLS stream while it plays. The player waits at the encoded edge, asks for a later
// fragment when the user jumps past it, restarts the encode when the mute choice changes, and
// falls back to a grid of separate players when the mosaic cannot be made.
import { useEffect, useEffectEvent, useMemo, useRef, useState } from 'react';
import { convertFileSrc, invoke, listen, type Unlisten } from '../bridge/bridge';
import type { CompositeLayout, CompositeStream } from '../bridge/contract';
import { errorText } from '../errors';
import type { Dictionary } from '../i18n/language';
import { frontendLog, maskTokens } from '../log';
import { attachHls } from './hlsSource';
import {
  cellMaskSvg,
  dragTargets,
  fragmentStart,
  gridColumns,
  isFullyEncoded,
  isOwnFailure,
  isOwnReady,
  kAheadSeconds,
  mosaicProgress,
  mosaicStallTick,
  muteMask,
  resumeTarget,
  sameStart,
  type MosaicKeys,
  type MosaicStallState,
} from './mosaic';
import { extensionOf } from './playback';
import { VideoPlayer } from './VideoPlayer';
import './player.css';

const kRetryMs = 2000;
const kGeneratingAttempts = 12;
const kOtherAttempts = 3;
const kPollMs = 500;
const kResumeLimitMs = 20_000;
const kPlayRetryMs = 350;
const kPlayRetries = 15;
const kRecreateMs = 300;
const kPosterAfterMs = 6000;

export interface MosaicFile {
  path: string;
  // Aspect ratio, width / height; 1 when missing.
  ar?: number;
}

export interface CompositePlayerProps {
  files: MosaicFile[];
  dictionary: Dictionary;
  playing: boolean;
  // 0 to 1 while the user drags the shared slider, absent otherwise.
  seekRatio?: number;
  onProgress?: (ratio: number) => void;
  onCellClick?: (path: string) => void;
  selectedPaths?: ReadonlySet<string>;
  cols?: number;
  audio?: boolean;
  volume?: number;
  mutedPaths?: ReadonlySet<string>;
}

type CompositeArgs = {
  paths: string[];
  cols: number | null;
  ars: number[];
  audio: boolean;
  muted: boolean[];
  startAt: number;
  bg: string;
};

function lastEnd(ranges: TimeRanges): number {
  return ranges.length > 0 ? ranges.end(ranges.length - 1) : NaN;
}

function tertiaryBackground(): string {
  if (typeof document === 'undefined') return '';
  return getComputedStyle(document.documentElement).getPropertyValue('--bg-tertiary').trim();
}

const kNoMuted: ReadonlySet<string> = new Set();

export function CompositePlayer(props: CompositePlayerProps) {
  const d = props.dictionary;
  const audio = props.audio ?? false;
  const mutedPaths = props.mutedPaths ?? kNoMuted;
  const paths = useMemo(() => props.files.map((file) => file.path), [props.files]);
  const pathKey = JSON.stringify(paths);
  const ars = props.files.map((file) =>
    file.ar !== undefined && Number.isFinite(file.ar) && file.ar > 0 ? file.ar : 1,
  );
  const mask = muteMask(paths, mutedPaths);

  const [stream, setStream] = useState<CompositeStream | null>(null);
  const [layout, setLayout] = useState<CompositeLayout | null>(null);
  const [failed, setFailed] = useState(false);
  const [placeholder, setPlaceholder] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [posters, setPosters] = useState<Record<string, string>>({});
  const [box, setBox] = useState<{ w: number; h: number } | null>(null);
  const [edgeHint, setEdgeHintState] = useState(false);
  const [generation, setGeneration] = useState(0);
  const [posterLate, setPosterLate] = useState(false);
  const [video, setVideo] = useState<HTMLVideoElement | null>(null);

  const area = useRef<HTMLDivElement | null>(null);
  // The frozen picture of the previous stream, kept off screen and copied into whichever canvas
  // is drawn.
  const frozen = useRef<HTMLCanvasElement | null>(null);
  const showFrozen = (canvas: HTMLCanvasElement | null) => {
    const source = frozen.current;
    if (!canvas || !source || source.width === 0) return;
    canvas.width = source.width;
    canvas.height = source.height;
    canvas.getContext('2d')?.drawImage(source, 0, 0);
  };
  const m = useRef({
    stream: null as CompositeStream | null,
    startAt: 0,
    resume: 0 as number | null,
    started: false,
    lastProgress: 0,
    pinned: null as number | null,
    pendingFragment: null as number | null,
    fragmentRequest: 0,
    errors: 0,
    resumeAt: null as number | null,
    resumeWaiting: false,
    dragTarget: null as number | null,
    hint: false,
    playing: props.playing,
    dragging: false,
    paths: pathKey,
    mask,
    args: null as CompositeArgs | null,
    starts: new Set<number>(),
    releasePoll: null as ReturnType<typeof setInterval> | null,
  });
  m.current.playing = props.playing;
  m.current.dragging = props.seekRatio !== undefined;
  const onProgress = useRef(props.onProgress);
  onProgress.current = props.onProgress;

  const setEdgeHint = (on: boolean, detail = '') => {
    if (m.current.hint === on) return;
    m.current.hint = on;
    frontendLog(on ? `[CMP-EDGE-HINT] on${detail}` : '[CMP-EDGE-HINT] off');
    setEdgeHintState(on);
  };

  const report = (ratio: number) => {
    m.current.lastProgress = ratio;
    onProgress.current?.(ratio);
  };

  // The files as this render has them, for the effects that restart on their key rather than on
  // every new array.
  const files = useEffectEvent(() => ({ paths, ars, mutedPaths, posters }));

  const stopStart = (args: CompositeArgs, startAt: number) => {
    m.current.starts.delete(startAt);
    invoke('stop_composite_stream', { ...args, startAt }).catch(() => {});
  };

  // Layout placeholder.
  const cols = props.cols;
  useEffect(() => {
    const { paths, ars } = files();
    let cancelled = false;
    setLayout(null);
    invoke('composite_layout', { paths, cols: cols ?? null, ars }).then(
      (answer) => {
        if (!cancelled && m.current.paths === pathKey && answer && Array.isArray(answer.cells)) setLayout(answer);
      },
      () => {},
    );
    return () => {
      cancelled = true;
    };
    // The ratios go with the paths.
  }, [pathKey, cols]);

  // Posters while there is nothing else to show.
  const needPosters = stream === null || !loaded;
  useEffect(() => {
    if (!needPosters) return;
    const { paths, posters } = files();
    let cancelled = false;
    for (const path of paths) {
      if (posters[path] !== undefined) continue;
      invoke('get_video_poster', { path }).then(
        (image) => {
          if (!cancelled && typeof image === 'string' && image !== '')
            setPosters((current) => ({ ...current, [path]: convertFileSrc(image) }));
        },
        () => {},
      );
    }
    return () => {
      cancelled = true;
    };
  }, [pathKey, needPosters]);

  // Starting a mosaic.
  useEffect(() => {
    const { paths, ars, mutedPaths } = files();
    const state = m.current;
    const same = state.paths === pathKey && state.args !== null;
    const maskChanged = state.mask !== mask;
    if (same) {
      const element = area.current?.querySelector<HTMLVideoElement>('video.composite-video');
      if (element) {
        element.pause();
        freeze(element);
      }
      if (state.stream) setPlaceholder(state.stream.url);
    } else {
      setPlaceholder(null);
      state.startAt = 0;
      state.lastProgress = 0;
    }
    state.paths = pathKey;
    state.mask = mask;
    state.stream = null;
    setStream(null);
    setFailed(false);
    setLoaded(false);
    setPosterLate(false);
    state.started = false;
    state.pinned = null;
    state.errors = 0;
    state.resumeAt = null;
    if (same && maskChanged && state.lastProgress > 0) {
      state.resume = state.lastProgress;
      frontendLog(`[CMP-MASK] ${state.lastProgress.toFixed(3)}`);
    } else state.resume = 0;
    state.pendingFragment = null;
    state.fragmentRequest += 1;

    const args: CompositeArgs = {
      paths,
      cols: cols ?? null,
      ars,
      audio,
      muted: paths.map((path) => mutedPaths.has(path)),
      startAt: state.startAt,
      bg: tertiaryBackground(),
    };
    state.args = args;
    const starts = new Set<number>();
    state.starts = starts;
    const keys = (): MosaicKeys => ({ paths, audio, muted: mutedPaths, startAt: state.startAt });
    let cancelled = false;
    let retry: ReturnType<typeof setTimeout> | null = null;

    const accept = (answer: CompositeStream, from: string) => {
      if (cancelled || state.stream !== null) return;
      state.stream = answer;
      frontendLog(
        `[CMP-COMPOSITE] ready ${paths.length} audio=${audio} mask=${mask} start_at=${answer.start_at ?? 0} ${maskTokens(String(answer.url)).slice(0, 90)} (${from})`,
      );
      setStream(answer);
    };
    const fail = () => {
      if (cancelled) return;
      setFailed(true);
    };

    const unlisteners: Promise<Unlisten>[] = [
      listen('composite_ready', ({ payload }) => {
        if (!cancelled && isOwnReady(payload, keys())) accept(payload, 'event');
      }),
      listen('composite_failed', ({ payload }) => {
        if (cancelled || !isOwnFailure(payload, keys())) return;
        frontendLog(`[COMPOSITE-FAILED] reason=${payload.reason} start_at=${payload.start_at}`);
        fail();
      }),
    ];

    let attempts = 0;
    const start = () => {
      attempts += 1;
      const startAt = state.startAt;
      starts.add(startAt);
      invoke('start_composite_stream', { ...args, startAt }).then(
        (answer) => {
          if (cancelled || !answer || !sameStart(answer.start_at, state.startAt)) return;
          accept(answer, 'reply');
        },
        (error: unknown) => {
          if (cancelled || state.stream !== null) return;
          const text = errorText(error);
          frontendLog(`[CMP-START-ERR] ${text}`);
          const limit = text.includes('already generating') ? kGeneratingAttempts : kOtherAttempts;
          if (attempts >= limit) fail();
          else retry = setTimeout(start, kRetryMs);
        },
      );
    };
    start();

    return () => {
      cancelled = true;
      if (retry !== null) clearTimeout(retry);
      if (state.releasePoll !== null) clearInterval(state.releasePoll);
      state.releasePoll = null;
      for (const unlisten of unlisteners) void unlisten.then((stop) => stop());
      // The current stream's start and every start it superseded.
      for (const startAt of [...starts]) stopStart(args, startAt);
    };
    // The ratios and the background go with the paths.
  }, [pathKey, cols, mask, audio]);

  const freeze = (element: HTMLVideoElement) => {
    if (element.videoWidth === 0) return;
    frozen.current ??= document.createElement('canvas');
    const canvas = frozen.current;
    canvas.width = element.videoWidth;
    canvas.height = element.videoHeight;
    canvas.getContext('2d')?.drawImage(element, 0, 0, canvas.width, canvas.height);
  };

  // The stream on its element (a new element after an error).
  const url = stream?.url ?? null;
  useEffect(() => {
    if (!video || url === null) return;
    const attachment = attachHls(video, url, (reason) => onElementError(reason));
    return () => attachment.detach();
  }, [video, url]);

  useEffect(() => {
    if (video) video.volume = Math.min(1, Math.max(0, props.volume ?? 1));
  }, [video, props.volume]);

  // Until loaded without a placeholder, the first poster shows after a while.
  useEffect(() => {
    if (loaded || placeholder !== null) return;
    const timer = setTimeout(() => setPosterLate(true), kPosterAfterMs);
    return () => clearTimeout(timer);
  }, [loaded, placeholder, stream]);

  // Playing.
  useEffect(() => {
    const element = video;
    const current = stream;
    if (!element || !current) return;
    const state = m.current;
    if (!props.playing) {
      element.pause();
      return;
    }
    const duration = current.duration;
    let poll: ReturnType<typeof setInterval> | null = null;
    let retry: ReturnType<typeof setTimeout> | null = null;
    if (!state.started) {
      state.started = true;
      const ratio = state.resume;
      if (ratio === null || ratio === 0) element.currentTime = 0;
      else {
        const target = resumeTarget(ratio, duration, state.startAt);
        frontendLog(`[CMP-RESUME] target=${target.toFixed(2)}`);
        element.pause();
        const ready = () =>
          isFullyEncoded(lastEnd(element.seekable), duration, state.startAt) ||
          lastEnd(element.buffered) >= target + kAheadSeconds;
        const go = (at: number) => {
          state.resumeWaiting = false;
          if (poll !== null) clearInterval(poll);
          poll = null;
          element.currentTime = at;
          if (m.current.playing) element.play().catch(() => {});
        };
        if (isFullyEncoded(lastEnd(element.seekable), duration, state.startAt) && element.readyState >= 1) go(target);
        else {
          state.resumeWaiting = true;
          const began = Date.now();
          poll = setInterval(() => {
            if (element.readyState >= 1 && ready()) go(target);
            else if (Date.now() - began >= kResumeLimitMs) {
              frontendLog(`[CMP-RESUME-TIMEOUT] target=${target.toFixed(2)}`);
              const end = lastEnd(element.buffered);
              go(Math.max(0, (Number.isFinite(end) ? end : 0) - kAheadSeconds));
            }
          }, kPollMs);
        }
      }
    }
    if (!state.resumeWaiting) {
      let tries = 0;
      const attempt = () => {
        retry = null;
        element.play().catch(() => {});
        tries += 1;
        const nearEnd = Number.isFinite(element.duration) && element.duration - element.currentTime <= 0.5;
        if (tries >= kPlayRetries) return;
        retry = setTimeout(() => {
          if (!m.current.playing || element.ended || nearEnd) return;
          if (element.paused || element.readyState < 3) attempt();
        }, kPlayRetryMs);
      };
      attempt();
    }
    return () => {
      if (poll !== null) clearInterval(poll);
      if (state.resumeWaiting) {
        state.resumeWaiting = false;
        state.started = false;
      }
      if (retry !== null) clearTimeout(retry);
    };
  }, [props.playing, stream, video]);

  // Dragging and releasing the shared slider.
  const seekRatio = props.seekRatio;
  useEffect(() => {
    const element = video;
    const current = stream;
    const state = m.current;
    if (!element || !current) return;
    const duration = current.duration;
    if (seekRatio === undefined) {
      const target = state.dragTarget;
      if (target === null) return;
      state.dragTarget = null;
      release(element, current, target);
      return;
    }
    const { global, local } = dragTargets(seekRatio, duration, state.startAt);
    state.dragTarget = global;
    element.pause();
    if (Math.abs(element.currentTime - local) > 0.5) frontendLog(`[CMP-SCRUB-DRAG] target=${global.toFixed(2)}`);
    element.currentTime = local;
    const short = () => {
      const end = lastEnd(element.seekable);
      return !Number.isFinite(end) || end < local + kAheadSeconds;
    };
    if (!short()) {
      setEdgeHint(false);
      return;
    }
    setEdgeHint(true);
    const poll = setInterval(() => {
      if (short()) return;
      clearInterval(poll);
      setEdgeHint(false);
      element.currentTime = local;
    }, kPollMs);
    return () => clearInterval(poll);
  }, [seekRatio, stream, video]);

  const release = useEffectEvent((element: HTMLVideoElement, current: CompositeStream, target: number) => {
    const state = m.current;
    const duration = current.duration;
    const local = target - state.startAt;
    frontendLog(`[CMP-SCRUB-REL] target=${target.toFixed(2)}`);
    if (state.releasePoll !== null) clearInterval(state.releasePoll);
    state.releasePoll = null;
    const end = lastEnd(element.seekable);
    if (local >= 0 && Number.isFinite(end) && end >= local + kAheadSeconds) {
      state.fragmentRequest += 1;
      state.pendingFragment = null;
      state.pinned = null;
      setEdgeHint(false);
      element.currentTime = local;
      if (state.playing) element.play().catch(() => {});
      return;
    }
    setEdgeHint(true, ` target=${target.toFixed(2)} (фрагмент)`);
    state.releasePoll = setInterval(() => {
      const seekable = lastEnd(element.seekable);
      if (!isFullyEncoded(seekable, duration, state.startAt) && !(seekable >= local + kAheadSeconds)) return;
      if (state.releasePoll !== null) clearInterval(state.releasePoll);
      state.releasePoll = null;
      setEdgeHint(false);
      element.currentTime = Math.max(0, local);
      if (state.playing) element.play().catch(() => {});
    }, kPollMs);

    const start = fragmentStart(target, duration);
    state.pinned = duration > 0 ? Math.min(1, target / duration) : 0;
    report(state.pinned);
    if (state.pendingFragment === start) return;
    if (sameStart(current.start_at, start)) {
      state.pinned = null;
      return;
    }
    const args = state.args;
    if (args === null) return;
    const request = ++state.fragmentRequest;
    const starts = state.starts;
    state.pendingFragment = start;
    starts.add(start);
    invoke('start_composite_stream', { ...args, startAt: start }).then(
      (answer) => {
        if (request !== state.fragmentRequest || state.starts !== starts || !answer) {
          // A superseded fragment: its encoder must not keep a transcode slot.
          if (state.starts !== starts || !sameStart(state.startAt, start)) stopStart(args, start);
          return;
        }
        if (state.releasePoll !== null) clearInterval(state.releasePoll);
        state.releasePoll = null;
        state.pinned = null;
        state.pendingFragment = null;
        const previous = state.stream;
        state.startAt = typeof answer.start_at === 'number' ? answer.start_at : start;
        for (const other of [...starts]) if (!sameStart(other, state.startAt)) stopStart(args, other);
        if (previous) {
          freeze(element);
          setPlaceholder(previous.url);
        }
        state.resume = null;
        state.started = false;
        state.errors = 0;
        frontendLog(`[CMP-FRAGMENT] start_at=${state.startAt}`);
        if (!state.playing) setEdgeHint(false);
        state.stream = answer;
        setLoaded(false);
        setStream(answer);
      },
      (error: unknown) => {
        if (request !== state.fragmentRequest) return;
        frontendLog(`[CMP-FRAGMENT-ERR] ${errorText(error)}`);
        state.pinned = null;
        state.pendingFragment = null;
      },
    );
  });

  // Stall watchdog.
  useEffect(() => {
    const element = video;
    if (!element || !stream || !props.playing) return;
    let watch: MosaicStallState = { last: element.currentTime, stuckMs: 0, seekingMs: 0 };
    const timer = setInterval(() => {
      if (document.hidden || m.current.dragging || m.current.resumeWaiting) return;
      const buffered = lastEnd(element.buffered);
      const result = mosaicStallTick(watch, {
        seeking: element.seeking,
        paused: element.paused,
        time: element.currentTime,
        duration: element.duration,
        bufferedEnd: Number.isFinite(buffered) ? buffered : 0,
      });
      watch = result.state;
      if (result.action === 'seek-kick') {
        frontendLog(`[CMP-SEEK-KICK] t=${element.currentTime.toFixed(2)}`);
        if (element.buffered.length > 0) element.currentTime = Math.max(0, buffered - 1);
        element.play().catch(() => {});
      } else if (result.action === 'stall-kick') {
        frontendLog(`[CMP-STALL-KICK] t=${element.currentTime.toFixed(2)}`);
        element.play().catch(() => {});
      }
    }, kPollMs);
    return () => clearInterval(timer);
  }, [video, stream, props.playing]);

  const onElementError = (reason: string) => {
    const state = m.current;
    frontendLog(`[CMP-VIDEO-ERROR] url=${maskTokens(state.stream?.url ?? '').slice(0, 90)} ${reason}`);
    state.errors += 1;
    if (state.errors >= 3) {
      setFailed(true);
      return;
    }
    state.resumeAt = state.lastProgress;
    setTimeout(() => setGeneration((value) => value + 1), kRecreateMs);
  };

  // The box's size.
  useEffect(() => {
    const element = area.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setBox({ w: element.clientWidth, h: element.clientHeight }));
    observer.observe(element);
    return () => observer.disconnect();
  }, [failed]);

  const markLoaded = (element: HTMLVideoElement, event: 'data' | 'playing') => {
    const state = m.current;
    if (event === 'data' && state.resumeAt !== null && state.stream) {
      const at = state.resumeAt * state.stream.duration - state.startAt;
      state.resumeAt = null;
      element.currentTime = Math.max(0, at);
    }
    if (event === 'playing') {
      if (!loaded) frontendLog(`[CMP-COMPOSITE] playing t=${element.currentTime.toFixed(2)}`);
      setPlaceholder(null);
      setEdgeHint(false);
      setLoaded(true);
      return;
    }
    if (state.resume === null || placeholder === null) setLoaded(true);
  };

  const selected = props.selectedPaths;
  const cellTarget = (path: string, style: React.CSSProperties, children?: React.ReactNode) => (
    <div
      key={path}
      role="button"
      tabIndex={0}
      className={`composite-cell${selected?.has(path) ? ' selected' : ''}`}
      style={style}
      title={path}
      data-path={path}
      onClick={() => props.onCellClick?.(path)}
      onKeyDown={(event) => {
        if (event.key !== 'Enter' && event.key !== ' ') return;
        event.preventDefault();
        props.onCellClick?.(path);
      }}
    >
      {children}
      <span className="cell-badge">{extensionOf(path).toUpperCase()}</span>
    </div>
  );

  const columns = gridColumns(props.cols, paths.length);
  if (failed) {
    return (
      <div className="composite-player composite-player--grid" data-state="failed">
        <div
          className="composite-grid"
          style={{
            gridTemplateColumns: `repeat(${columns}, 1fr)`,
            gridTemplateRows: `repeat(${Math.ceil(paths.length / columns)}, 1fr)`,
          }}
        >
          {paths.map((path) => (
            <div
              key={path}
              className={`composite-grid-cell${selected?.has(path) ? ' selected' : ''}`}
              data-path={path}
              onClick={() => props.onCellClick?.(path)}
            >
              <VideoPlayer
                path={path}
                dictionary={d}
                lazy
                prewarm
                forcedMuted
                externalPlaying={props.playing}
                externalSeekRatio={props.seekRatio}
              />
            </div>
          ))}
        </div>
      </div>
    );
  }

  const content = stream ?? layout;
  const contentW = Math.max(1, content?.content_w ?? 16);
  const contentH = Math.max(1, content?.content_h ?? 9);
  const scale = box ? Math.min(box.w / contentW, box.h / contentH) : 1;
  const boxStyle = {
    width: Math.max(1, Math.round(contentW * scale)),
    height: Math.max(1, Math.round(contentH * scale)),
  };
  const cellStyle = (cell: { x: number; y: number; w: number; h: number }): React.CSSProperties => ({
    left: `${(cell.x / contentW) * 100}%`,
    top: `${(cell.y / contentH) * 100}%`,
    width: `${(cell.w / contentW) * 100}%`,
    height: `${(cell.h / contentH) * 100}%`,
  });

  let body: React.ReactNode;
  if (stream !== null) {
    const maskImage = `url("${cellMaskSvg(contentW, contentH, stream.cells)}")`;
    const firstPoster = stream.cells.length > 0 ? posters[stream.cells[0].path] : undefined;
    body = (
      <div className="composite-box" style={boxStyle} data-state={loaded ? 'playing' : 'starting'}>
        <canvas
          ref={showFrozen}
          className="composite-layer composite-frozen"
          style={{ visibility: placeholder !== null && !loaded ? 'visible' : 'hidden' }}
        />
        <div
          className="composite-layer"
          style={{ maskImage, WebkitMaskImage: maskImage, visibility: loaded ? 'visible' : 'hidden' }}
        >
          <video
            key={generation}
            ref={setVideo}
            className="composite-video"
            muted={!audio}
            playsInline
            preload="auto"
            onContextMenu={(event) => event.preventDefault()}
            onLoadedData={(event) => markLoaded(event.currentTarget, 'data')}
            onPlaying={(event) => markLoaded(event.currentTarget, 'playing')}
            onTimeUpdate={(event) => {
              const state = m.current;
              const ratio =
                state.pinned ?? mosaicProgress(state.startAt, event.currentTarget.currentTime, stream.duration);
              report(ratio);
            }}
            onError={(event) => {
              if (event.currentTarget.canPlayType('application/vnd.apple.mpegurl') === '') return;
              const error = event.currentTarget.error;
              onElementError(error ? `code=${error.code}` : 'no error obj');
            }}
          />
        </div>
        {!loaded && placeholder === null && posterLate && firstPoster && (
          <img className="composite-layer" src={firstPoster} alt="" />
        )}
        {stream.cells.map((cell) => cellTarget(cell.path, cellStyle(cell)))}
        {!loaded && (
          <div className="composite-note">{placeholder === null && posterLate ? d.playAllVideos : d.loading}</div>
        )}
        {edgeHint && <div className="composite-note composite-edge-hint">{d.edgeHint}</div>}
      </div>
    );
  } else if (placeholder !== null) {
    body = (
      <div className="composite-box" style={boxStyle} data-state="starting">
        <canvas ref={showFrozen} className="composite-layer composite-frozen" />
        <div className="composite-note">{d.loading}</div>
      </div>
    );
  } else if (layout !== null) {
    body = (
      <div className="composite-box" style={boxStyle} data-state="layout">
        {layout.cells.map((cell) =>
          cellTarget(cell.path, cellStyle(cell), posters[cell.path] && <img src={posters[cell.path]} alt="" />),
        )}
        <div className="composite-note">{d.loading}</div>
      </div>
    );
  } else {
    body = (
      <div className="composite-posters" style={{ gridTemplateColumns: `repeat(${columns}, 1fr)` }}>
        {paths.map((path) => (posters[path] ? <img key={path} src={posters[path]} alt="" /> : <div key={path} />))}
        <div className="composite-note">{d.loading}</div>
      </div>
    );
  }

  return (
    <div className="composite-player" data-state={stream ? (loaded ? 'stream' : 'starting') : 'waiting'}>
      <div className="composite-area" ref={area}>
        {body}
      </div>
      {stream !== null && stream.broken.length > 0 && (
        <div className="composite-broken">
          {stream.broken.map((path) => (
            <div key={path} className="broken-cell" data-path={path}>
              {posters[path] ? <img src={posters[path]} alt="" /> : <div className="broken-poster">{d.loading}</div>}
              <div>{d.previewUnavailable}</div>
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
