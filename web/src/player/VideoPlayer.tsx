// One video in the webview, whatever its format: the file itself (or its playable copy) through
// the media server, else an HLS transcode, else a slideshow of frames with the audio track.
import { useCallback, useEffect, useEffectEvent, useRef, useState, type Ref } from 'react';
import { convertFileSrc, invoke } from '../bridge/bridge';
import { errorText } from '../errors';
import { formatTime } from '../format';
import type { Dictionary } from '../i18n/language';
import { frontendLog, maskTokens } from '../log';
import { attachHls, playsHlsNatively, type HlsAttachment } from './hlsSource';
import {
  hlsSeekTarget,
  isNativelyPlayable,
  kNonNativeKey,
  kStallTickMs,
  nativeSourceUrl,
  parseNonNative,
  seekResumeDelay,
  shouldRewindAtFirstPlay,
  slideshowFrameIndex,
  stallTick,
  type PlayerMode,
  type StallState,
} from './playback';
import './player.css';
import { Icon } from '../icons/Icon';

export type { PlayerMode } from './playback';

const kDefaultDuration = 10;
const kMetadataTimeoutMs = 6000;
const kHlsWatchdogMs = 20_000;
const kBusyRetryMs = 3000;
const kBusyRetries = 8;
const kPrewarmDelayMs = 500;
const kPendingStartMs = 1500;
const kToggleGuardMs = 300;
const kScrubEndMs = 5000;
const kSlideshowTickMs = 100;

// Read once when the page starts; written back whenever a path is added.
let nonNative: Set<string> | null = null;

function nonNativePaths(): Set<string> {
  if (nonNative === null) {
    let text: string | null;
    try {
      text = sessionStorage.getItem(kNonNativeKey);
    } catch {
      text = null;
    }
    nonNative = parseNonNative(text);
  }
  return nonNative;
}

function addNonNative(path: string): void {
  const paths = nonNativePaths();
  if (paths.has(path)) return;
  paths.add(path);
  try {
    sessionStorage.setItem(kNonNativeKey, JSON.stringify([...paths]));
  } catch {
    // The list still holds for this page.
  }
}

// Asked once, kept for the page's life.
let baseUrl: Promise<string> | null = null;

function mediaServerBase(): Promise<string> {
  if (baseUrl === null) {
    baseUrl = invoke('get_hls_base_url', {}).then(
      (base) => (typeof base === 'string' ? base : ''),
      () => {
        baseUrl = null;
        return '';
      },
    );
  }
  return baseUrl;
}

const kMediaErrors: Record<number, string> = {
  1: 'MEDIA_ERR_ABORTED',
  2: 'MEDIA_ERR_NETWORK',
  3: 'MEDIA_ERR_DECODE',
  4: 'MEDIA_ERR_SRC_NOT_SUPPORTED',
};

function mediaErrorName(error: MediaError | null): string {
  if (!error) return 'no error obj';
  return kMediaErrors[error.code] ?? `code=${error.code}`;
}

function seekableEnd(element: HTMLMediaElement): number {
  const ranges = element.seekable;
  return ranges.length > 0 ? ranges.end(ranges.length - 1) : NaN;
}

function assignRef<T>(ref: Ref<T> | undefined, value: T | null): void {
  if (typeof ref === 'function') ref(value);
  else if (ref) (ref as { current: T | null }).current = value;
}

export interface PlayerControlsProps {
  dictionary: Dictionary;
  playing: boolean;
  time: number;
  duration: number;
  volume: number;
  muted: boolean;
  onToggle: () => void;
  onSeek: (time: number) => void;
  onScrubStart: () => void;
  onScrubEnd: () => void;
  onMute: () => void;
  onVolume: (volume: number) => void;
}

export function PlayerControls(props: PlayerControlsProps) {
  const d = props.dictionary;
  const max = props.duration > 0 ? props.duration : 1;
  const silent = props.muted || props.volume === 0;
  return (
    <div className="player-controls" data-testid="player-controls">
      <button
        type="button"
        className="btn btn-icon player-toggle"
        title={props.playing ? d.pause : d.play}
        aria-label={props.playing ? d.pause : d.play}
        onClick={props.onToggle}
      >
        <Icon name={props.playing ? 'pause' : 'play'} />
      </button>
      <input
        type="range"
        className="player-position"
        min={0}
        max={max}
        step={0.01}
        value={Math.min(props.time, max)}
        onPointerDown={props.onScrubStart}
        onPointerUp={props.onScrubEnd}
        onPointerCancel={props.onScrubEnd}
        onChange={(event) => props.onSeek(Number(event.target.value))}
      />
      <span className="player-time">
        {formatTime(props.time)} / {formatTime(props.duration)}
      </span>
      <button
        type="button"
        className="btn btn-icon player-mute"
        title={props.muted ? d.unmute : d.mute}
        aria-label={props.muted ? d.unmute : d.mute}
        onClick={props.onMute}
      >
        <Icon name={silent ? 'muted' : 'volume'} />
      </button>
      <input
        type="range"
        className="player-volume"
        title={d.volume}
        aria-label={d.volume}
        min={0}
        max={1}
        step={0.01}
        value={props.muted ? 0 : props.volume}
        onChange={(event) => props.onVolume(Number(event.target.value))}
      />
    </div>
  );
}

export interface VideoPlayerProps {
  path: string;
  dictionary: Dictionary;
  // Own transport bar and full-size streams.
  controls?: boolean;
  // Nothing heavy until activated.
  lazy?: boolean;
  // Prepare the stream while not activated.
  prewarm?: boolean;
  videoRef?: Ref<HTMLVideoElement>;
  externalPlaying?: boolean;
  externalSeekRatio?: number;
  forcedMuted?: boolean;
  externalVolume?: number;
  onModeChange?: (mode: PlayerMode) => void;
  activate?: boolean;
}

interface Slideshow {
  frames: string[];
  audio: string | null;
}

interface PrewarmedStream {
  path: string;
  src: string;
  duration: number;
}

export function VideoPlayer(props: VideoPlayerProps) {
  const { path, dictionary: d } = props;
  const controls = props.controls ?? false;
  const lazy = props.lazy ?? false;
  const prewarm = props.prewarm ?? false;

  const [base, setBase] = useState<string | null>(null);
  const [poster, setPoster] = useState<string | null>(null);
  const [posterShown, setPosterShown] = useState(true);
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(kDefaultDuration);
  const [volume, setVolume] = useState(1);
  const [userMuted, setUserMuted] = useState(false);
  const [mode, setMode] = useState<PlayerMode>(() => (isNativelyPlayable(path, nonNativePaths()) ? 'native' : 'hls'));
  const [hlsSrc, setHlsSrc] = useState<string | null>(null);
  const [slideshow, setSlideshow] = useState<Slideshow | null>(null);
  const [slideshowFailed, setSlideshowFailed] = useState(false);
  const [copyPath, setCopyPath] = useState<string | null>(null);
  const [copyOpen, setCopyOpen] = useState(true);
  const [activated, setActivated] = useState(false);
  const [element, setElement] = useState<HTMLVideoElement | null>(null);

  const prewarmed = useRef<PrewarmedStream | null>(null);
  const audioRef = useRef<HTMLAudioElement | null>(null);
  const live = useRef({ path, mode, playing, scrubbing: false, wantsSource: false, element });
  const wantsSource = !lazy || activated;
  live.current = { ...live.current, path, mode, playing, wantsSource, element };
  const sought = useRef({ user: false, at: 0 });
  const firstPlayDone = useRef(false);
  const playLogged = useRef(false);
  const lastToggle = useRef(0);
  const pendingStart = useRef<(() => void) | null>(null);
  const resumeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    let cancelled = false;
    void mediaServerBase().then((value) => {
      if (!cancelled) setBase(value);
    });
    return () => {
      cancelled = true;
    };
  }, []);

  const tellMode = useEffectEvent((value: PlayerMode) => props.onModeChange?.(value));
  useEffect(() => {
    // Told on every change of mode only.
    tellMode(mode);
  }, [mode]);

  // Starting a path: the state is reset while rendering, so that no effect of the new path sees
  // the old path's mode or source.
  const [shownPath, setShownPath] = useState(path);
  if (shownPath !== path) {
    setShownPath(path);
    setMode(isNativelyPlayable(path, nonNativePaths()) ? 'native' : 'hls');
    setHlsSrc(null);
    setSlideshow(null);
    setSlideshowFailed(false);
    setDuration(kDefaultDuration);
    setTime(0);
    setPlaying(false);
    setPosterShown(true);
    setPoster(null);
    setCopyPath(null);
    setCopyOpen(true);
    setActivated(false);
  }
  useEffect(() => {
    const natively = isNativelyPlayable(path, nonNativePaths());
    sought.current = { user: false, at: 0 };
    firstPlayDone.current = false;
    playLogged.current = false;
    let cancelled = false;
    invoke('ensure_playable_mp4', { path }).then(
      (copy) => {
        if (cancelled) return;
        if (typeof copy === 'string' && copy !== '') {
          setCopyPath(copy);
          setMode('native');
        } else setMode(natively ? 'native' : 'hls');
        setCopyOpen(false);
      },
      () => {
        if (cancelled) return;
        setMode(natively ? 'native' : 'hls');
        setCopyOpen(false);
      },
    );
    invoke('get_video_poster', { path }).then(
      (image) => {
        if (!cancelled && typeof image === 'string' && image !== '') setPoster(convertFileSrc(image));
      },
      () => {},
    );
    invoke('get_video_duration', { path }).then(
      (seconds) => {
        if (!cancelled && typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 0) setDuration(seconds);
      },
      () => {},
    );
    return () => {
      cancelled = true;
    };
  }, [path]);

  const toHls = useCallback((why: string) => {
    if (live.current.mode !== 'native') return;
    if (why !== '') frontendLog(why);
    setMode('hls');
  }, []);

  // Native mode: the metadata time-out and the codec check.
  const hasElement = element !== null;
  useEffect(() => {
    if (mode !== 'native' || copyOpen) return;
    let cancelled = false;
    const timer = setTimeout(() => {
      const video = live.current.element;
      if (cancelled || !video || video.readyState >= 1) return;
      toHls(`[META-TIMEOUT] ${video.readyState} ${path}`);
    }, kMetadataTimeoutMs);
    if (copyPath === null)
      invoke('is_video_native', { path }).then(
        (native) => {
          if (!cancelled && native === false) toHls(`[NATIVE-CHECK] ${path}`);
        },
        () => {},
      );
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [path, mode, copyOpen, copyPath, hasElement, toHls]);

  // HLS mode: start the transcode, with the busy retries and the watchdog.
  const hlsActive = wantsSource || prewarm;
  // A prewarming player waits a little before it starts; one that is activated keeps that start.
  const startsLater = useEffectEvent(() => prewarm && !wantsSource);
  useEffect(() => {
    if (mode !== 'hls' || copyOpen || !hlsActive) return;
    const remembered = prewarmed.current;
    if (remembered !== null && remembered.path === path) return;
    let cancelled = false;
    let retries = 0;
    let watchdog: ReturnType<typeof setTimeout> | null = null;
    let retry: ReturnType<typeof setTimeout> | null = null;
    const armWatchdog = () => {
      if (watchdog !== null) clearTimeout(watchdog);
      watchdog = setTimeout(() => {
        const video = live.current.element;
        if (cancelled || !live.current.wantsSource || live.current.mode !== 'hls') return;
        if (video && video.currentSrc !== '') return;
        frontendLog(`[HLS-TIMEOUT] ${path}`);
        setMode('slideshow');
      }, kHlsWatchdogMs);
    };
    const call = () => {
      armWatchdog();
      invoke('start_hls_stream', { path, width: controls ? 0 : 480 }).then(
        (answer) => {
          if (cancelled || !answer || typeof answer.url !== 'string' || answer.url === '') return;
          const seconds =
            typeof answer.duration === 'number' && Number.isFinite(answer.duration) && answer.duration > 0
              ? answer.duration
              : 0;
          if (seconds > 0) setDuration(seconds);
          frontendLog(`[HLS-START] v2 url=${maskTokens(answer.url).slice(0, 60)} dur=${seconds} ${path}`);
          prewarmed.current = { path, src: answer.url, duration: seconds };
          setHlsSrc(answer.url);
        },
        (error: unknown) => {
          if (cancelled) return;
          const text = errorText(error);
          if (text.includes('busy') && retries < kBusyRetries) {
            retries += 1;
            frontendLog(`[HLS-BUSY] ${path}`);
            armWatchdog();
            retry = setTimeout(call, kBusyRetryMs);
            return;
          }
          frontendLog(`[HLS] start failed → slideshow: ${text}`);
          if (live.current.wantsSource) setMode('slideshow');
        },
      );
    };
    if (startsLater()) retry = setTimeout(call, kPrewarmDelayMs);
    else call();
    return () => {
      cancelled = true;
      if (watchdog !== null) clearTimeout(watchdog);
      if (retry !== null) clearTimeout(retry);
    };
    // A prewarming player that is activated keeps its running start.
  }, [path, mode, copyOpen, hlsActive, controls]);

  // An activated player takes the stream its prewarm made.
  useEffect(() => {
    const remembered = prewarmed.current;
    if (!activated || mode !== 'hls' || remembered === null || remembered.path !== path) return;
    if (remembered.duration > 0) setDuration(remembered.duration);
    setHlsSrc(remembered.src);
    frontendLog(`[HLS-PREWARM-USE] dur=${remembered.duration} ${path}`);
  }, [activated, mode, path]);

  // Leaving a path (or the page) while in HLS frees its transcode slot.
  useEffect(() => {
    if (mode !== 'hls') return;
    return () => {
      invoke('stop_hls_stream', { path }).catch(() => {});
    };
  }, [path, mode]);

  // Slideshow mode.
  useEffect(() => {
    if (mode !== 'slideshow') return;
    let cancelled = false;
    invoke('get_video_slideshow', { path }).then(
      (answer) => {
        if (cancelled) return;
        if (typeof answer?.duration === 'number' && Number.isFinite(answer.duration) && answer.duration > 0)
          setDuration(answer.duration);
        const frames = Array.isArray(answer?.frames) ? answer.frames.map((frame) => convertFileSrc(frame)) : [];
        setSlideshow({ frames, audio: answer?.audio_path ? convertFileSrc(answer.audio_path) : null });
      },
      () => {
        if (!cancelled) setSlideshowFailed(true);
      },
    );
    return () => {
      cancelled = true;
    };
  }, [path, mode]);

  // The element's source.
  let source: string | null = null;
  if (mode === 'native' && !copyOpen && base !== null && base !== '') source = nativeSourceUrl(base, copyPath ?? path);
  else if (mode === 'hls' && !copyOpen) source = hlsSrc;
  const showElement = mode !== 'slideshow' && (wantsSource || (prewarm && source !== null));

  const attachment = useRef<HlsAttachment | null>(null);
  const onMediaError = useCallback((reason: string) => {
    const video = live.current.element;
    frontendLog(
      `[VIDEO onError] mode=${live.current.mode} ${live.current.path} ${maskTokens(video?.currentSrc ?? '').slice(0, 80)} ${reason} rs=${video?.readyState ?? -1} ns=${video?.networkState ?? -1}`,
    );
    if (live.current.mode === 'native') {
      addNonNative(live.current.path);
      setMode('hls');
    } else if (live.current.mode === 'hls') setMode('slideshow');
    setPosterShown(true);
  }, []);
  useEffect(() => {
    if (!element || mode !== 'hls' || !source) return;
    attachment.current = attachHls(element, source, (reason) => onMediaError(reason));
    return () => {
      attachment.current?.detach();
      attachment.current = null;
    };
  }, [element, mode, source, onMediaError]);

  const setVideo = useCallback(
    (video: HTMLVideoElement | null) => {
      setElement(video);
      assignRef(props.videoRef, video);
    },
    [props.videoRef],
  );

  // Muting and volume.
  const muted = userMuted || (props.forcedMuted ?? !controls);
  useEffect(() => {
    if (element) {
      element.muted = muted || !wantsSource;
      element.volume = volume;
    }
    if (audioRef.current) {
      audioRef.current.muted = muted;
      audioRef.current.volume = volume;
    }
  });

  const stopSeekResume = () => {
    if (resumeTimer.current !== null) clearTimeout(resumeTimer.current);
    resumeTimer.current = null;
  };

  const startSeekResume = useCallback(() => {
    if (resumeTimer.current !== null) clearTimeout(resumeTimer.current);
    let attempt = 0;
    const step = () => {
      resumeTimer.current = null;
      const video = live.current.element;
      if (!live.current.playing || !video) return;
      if (video.paused)
        video.play().catch((error: unknown) => frontendLog(`[SEEK-RESUME-FAIL] ${path} ${errorText(error)}`));
      attempt += 1;
      if (attempt < 10) resumeTimer.current = setTimeout(step, seekResumeDelay(attempt));
    };
    resumeTimer.current = setTimeout(step, seekResumeDelay(0));
  }, [path]);

  // Playing and pausing (native and HLS).
  useEffect(() => {
    const video = element;
    if (!video || mode === 'slideshow' || !source || !wantsSource) return;
    if (!playing) {
      pendingStart.current?.();
      pendingStart.current = null;
      stopSeekResume();
      video.pause();
      return;
    }
    const start = () => {
      if (!live.current.playing) return;
      if (live.current.mode === 'hls' && !firstPlayDone.current) {
        if (shouldRewindAtFirstPlay(video.currentTime, seekableEnd(video), sought.current.user)) video.currentTime = 0;
      }
      firstPlayDone.current = true;
      video.play().catch((error: unknown) => {
        if ((error as Error)?.name === 'AbortError') return;
        frontendLog(`[PLAY-FAIL] mode=${live.current.mode} ${path} ${errorText(error)}`);
      });
    };
    let timer: ReturnType<typeof setTimeout> | null = null;
    const attempt = () => {
      if (video.readyState >= 3) {
        start();
        return;
      }
      const again = () => {
        cancel();
        if (live.current.playing) attempt();
      };
      const cancel = () => {
        if (timer !== null) clearTimeout(timer);
        timer = null;
        video.removeEventListener('canplay', again);
      };
      timer = setTimeout(again, kPendingStartMs);
      video.addEventListener('canplay', again);
      pendingStart.current = cancel;
    };
    attempt();
    return () => {
      pendingStart.current?.();
      pendingStart.current = null;
    };
  }, [element, mode, source, playing, wantsSource, path]);

  // Stall watchdog.
  useEffect(() => {
    if (!playing || mode === 'slideshow') return;
    let state: StallState = { last: element?.currentTime ?? 0, stuckMs: 0 };
    const timer = setInterval(() => {
      if (document.hidden) return;
      const video = live.current.element;
      const result = stallTick(state, {
        present: video !== null,
        seeking: video?.seeking ?? false,
        paused: video?.paused ?? true,
        readyState: video?.readyState ?? 0,
        time: video?.currentTime ?? 0,
        sinceSeekMs: Date.now() - sought.current.at,
      });
      state = result.state;
      if (result.kick && video) {
        frontendLog(`[STALL-KICK] t=${video.currentTime.toFixed(2)} ${path}`);
        video.pause();
        video.play().catch(() => {});
      }
    }, kStallTickMs);
    return () => clearInterval(timer);
  }, [playing, mode, element, path]);

  const seekTo = useCallback(
    (t: number) => {
      sought.current = { user: true, at: Date.now() };
      const video = live.current.element;
      if (live.current.mode === 'slideshow') {
        if (audioRef.current) audioRef.current.currentTime = Math.max(0, t);
        setTime(Math.max(0, t));
        return;
      }
      if (!video) return;
      video.currentTime = live.current.mode === 'hls' ? hlsSeekTarget(t, seekableEnd(video)) : Math.max(0, t);
      setTime(video.currentTime);
      if (live.current.playing && !live.current.scrubbing) startSeekResume();
    },
    [startSeekResume],
  );

  // A scrub whose release never came ends by itself.
  const [scrubbing, setScrubbing] = useState(false);
  live.current.scrubbing = scrubbing;
  useEffect(() => {
    if (!scrubbing) return;
    const timer = setInterval(() => {
      if (Date.now() - sought.current.at >= kScrubEndMs) setScrubbing(false);
    }, 500);
    return () => clearInterval(timer);
  }, [scrubbing]);
  const endScrub = () => {
    if (!live.current.scrubbing) return;
    setScrubbing(false);
    live.current.scrubbing = false;
    if (live.current.playing) startSeekResume();
  };

  // Driven from outside.
  useEffect(() => {
    if (props.externalPlaying === undefined) return;
    setPlaying(props.externalPlaying);
    if (props.externalPlaying) setActivated(true);
  }, [props.externalPlaying]);
  useEffect(() => {
    if (props.activate) setActivated(true);
  }, [props.activate]);
  const durationRef = useRef(duration);
  durationRef.current = duration;
  useEffect(() => {
    if (props.externalSeekRatio === undefined || !Number.isFinite(props.externalSeekRatio)) return;
    seekTo(props.externalSeekRatio * durationRef.current);
  }, [props.externalSeekRatio, seekTo]);
  useEffect(() => {
    if (props.externalVolume === undefined || !Number.isFinite(props.externalVolume)) return;
    setVolume(Math.min(1, Math.max(0, props.externalVolume)));
  }, [props.externalVolume]);

  // Slideshow clock.
  useEffect(() => {
    if (mode !== 'slideshow' || !playing) return;
    const audio = audioRef.current;
    if (audio) audio.play().catch(() => {});
    const timer = setInterval(() => {
      const track = audioRef.current;
      if (track && Number.isFinite(track.duration) && track.duration > 0) {
        setTime(track.currentTime);
        if (track.ended) setPlaying(false);
        return;
      }
      setTime((now) => {
        const next = now + kSlideshowTickMs / 1000;
        if (next >= durationRef.current) {
          setPlaying(false);
          return durationRef.current;
        }
        return next;
      });
    }, kSlideshowTickMs);
    return () => {
      clearInterval(timer);
      audio?.pause();
    };
  }, [mode, playing]);

  const toggle = () => {
    const now = Date.now();
    if (now - lastToggle.current < kToggleGuardMs) return;
    lastToggle.current = now;
    setActivated(true);
    setPlaying((value) => !value);
  };

  const transport = controls && (
    <PlayerControls
      dictionary={d}
      playing={playing}
      time={time}
      duration={duration}
      volume={volume}
      muted={userMuted}
      onToggle={toggle}
      onSeek={(t) => {
        setTime(t);
        seekTo(t);
      }}
      onScrubStart={() => {
        stopSeekResume();
        setScrubbing(true);
      }}
      onScrubEnd={endScrub}
      onMute={() => setUserMuted((value) => !value)}
      onVolume={(value) => {
        setVolume(value);
        if (value > 0 && userMuted) setUserMuted(false);
      }}
    />
  );

  if (mode === 'slideshow') {
    const frames = slideshow?.frames ?? [];
    const index = slideshowFrameIndex(time, duration, frames.length);
    const picture = index >= 0 ? frames[index] : poster;
    return (
      <div className="video-player" data-mode="slideshow" data-path={path}>
        <div className="video-stage" onClick={controls ? toggle : undefined}>
          {picture && <img className="slideshow-frame" src={picture} alt="" />}
          {frames.length === 0 && (
            <div className="player-note">{slideshowFailed ? d.framesFailed : d.extractingFrames}</div>
          )}
          {slideshow?.audio && <audio ref={audioRef} src={slideshow.audio} preload="auto" />}
        </div>
        {transport}
      </div>
    );
  }

  const idle = !wantsSource;
  return (
    <div
      className={`video-player${idle ? ' video-player--idle' : ''}`}
      data-mode={mode}
      data-path={path}
      title={idle ? d.clickToPlay : undefined}
      onClick={idle ? () => setActivated(true) : undefined}
    >
      <div className="video-stage">
        {showElement && (
          <video
            ref={setVideo}
            className={idle ? 'video-element video-prewarm' : 'video-element'}
            src={mode === 'native' && source !== null ? source : undefined}
            preload={controls && !idle ? 'metadata' : 'auto'}
            playsInline
            onContextMenu={controls ? undefined : (event) => event.preventDefault()}
            onPlay={(event) => {
              if (!playLogged.current) {
                playLogged.current = true;
                frontendLog(`[VIDEO-PLAY] t=${event.currentTarget.currentTime.toFixed(2)} ${path}`);
              }
              setPlaying(true);
              setPosterShown(false);
            }}
            onPause={(event) => {
              const video = event.currentTarget;
              if (
                live.current.playing &&
                !video.seeking &&
                video.readyState >= 3 &&
                !video.ended &&
                Date.now() - sought.current.at > 600
              )
                startSeekResume();
            }}
            onSeeked={() => {
              if (live.current.playing) startSeekResume();
            }}
            onLoadedMetadata={() => {
              if (live.current.playing) startSeekResume();
            }}
            onEnded={() => setPlaying(false)}
            onTimeUpdate={(event) => {
              if (!live.current.scrubbing) setTime(event.currentTarget.currentTime);
            }}
            onError={(event) => {
              // Under hls.js the element's errors come as hls.js's fatal errors.
              if (mode === 'hls' && !playsHlsNatively(event.currentTarget)) return;
              if (mode === 'native' && source === null) return;
              onMediaError(mediaErrorName(event.currentTarget.error));
            }}
          />
        )}
        {(idle || posterShown) && poster && (
          <img className="video-poster" src={poster} alt="" loading={idle ? 'lazy' : undefined} />
        )}
        {idle && !poster && !(prewarm && mode === 'native') && <div className="player-note">{d.loading}</div>}
      </div>
      {!idle && transport}
    </div>
  );
}
