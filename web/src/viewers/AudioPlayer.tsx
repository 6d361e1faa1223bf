// An audio file as a card: its name and figures, with its own transport or driven from outside
// by the multi preview and the compare view.
import { useEffect, useRef, useState } from 'react';
import { convertFileSrc } from '../bridge/bridge';
import type { GroupFile } from '../bridge/contract';
import { baseName, extensionLabel, formatBytes, formatTime } from '../format';
import type { Dictionary } from '../i18n/language';
import { Icon } from '../icons/Icon';
import { MuteToggle, PlayToggle } from './TransportControls';

export interface AudioOutside {
  playing: boolean;
  // 0 to 1; applied once the duration is known.
  seekRatio: number | null;
  volume: number;
  muted: boolean;
  onProgress?: (progress: number) => void;
}

interface Props {
  file: GroupFile;
  dictionary: Dictionary;
  controls: boolean;
  outside?: AudioOutside;
}

export function audioLine(file: GroupFile): string {
  const parts = [extensionLabel(file.path, 'AUDIO')];
  if (file.size > 0) parts.push(formatBytes(file.size));
  if (file.duration !== null && file.duration > 0) parts.push(formatTime(file.duration));
  return parts.join(' · ');
}

export function AudioPlayer({ file, dictionary: d, controls, outside }: Props) {
  const element = useRef<HTMLAudioElement>(null);
  const [playing, setPlaying] = useState(false);
  const [time, setTime] = useState(0);
  const [duration, setDuration] = useState(0);
  const [muted, setMuted] = useState(false);
  const report = useRef(outside?.onProgress);
  report.current = outside?.onProgress;

  const outsidePlaying = outside?.playing;
  useEffect(() => {
    const audio = element.current;
    if (audio === null || outsidePlaying === undefined) return;
    if (outsidePlaying) audio.play().catch(() => {});
    else audio.pause();
  }, [outsidePlaying]);

  const seekRatio = outside?.seekRatio ?? null;
  useEffect(() => {
    const audio = element.current;
    if (audio === null || seekRatio === null || !(duration > 0)) return;
    audio.currentTime = seekRatio * duration;
  }, [seekRatio, duration]);

  const volume = outside === undefined ? null : Math.max(0, Math.min(1, outside.volume));
  const outsideMuted = outside?.muted;
  useEffect(() => {
    const audio = element.current;
    if (audio === null) return;
    if (volume !== null) audio.volume = volume;
    audio.muted = outsideMuted ?? muted;
  }, [volume, outsideMuted, muted]);

  const toggle = () => {
    const audio = element.current;
    if (audio === null) return;
    if (audio.paused) audio.play().catch(() => {});
    else audio.pause();
  };

  return (
    <div className="audio-card" data-playing={playing}>
      <div className="audio-head">
        <span className="audio-icon">
          <Icon name="audio" />
        </span>
        <div>
          <div className="audio-name">{baseName(file.path)}</div>
          <div className="audio-line">{audioLine(file)}</div>
        </div>
      </div>
      <audio
        ref={element}
        src={convertFileSrc(file.path)}
        preload="metadata"
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onLoadedMetadata={(event) =>
          setDuration(Number.isFinite(event.currentTarget.duration) ? event.currentTarget.duration : 0)
        }
        onDurationChange={(event) =>
          setDuration(Number.isFinite(event.currentTarget.duration) ? event.currentTarget.duration : 0)
        }
        onTimeUpdate={(event) => {
          const now = event.currentTarget.currentTime;
          setTime(now);
          if (duration > 0) report.current?.(Math.min(1, now / duration));
        }}
        onEnded={() => report.current?.(1)}
      />
      {controls && (
        <div className="audio-controls">
          <PlayToggle className="audio-play" playing={playing} dictionary={d} onToggle={toggle} />
          <input
            type="range"
            className="audio-slider"
            min={0}
            max={1000}
            value={duration > 0 ? Math.round((time / duration) * 1000) : 0}
            onChange={(event) => {
              const audio = element.current;
              if (audio !== null && duration > 0) audio.currentTime = (Number(event.target.value) / 1000) * duration;
            }}
          />
          <span className="audio-time">
            {formatTime(time)} / {formatTime(duration)}
          </span>
          <MuteToggle
            className="audio-mute"
            muted={muted}
            title={d.volume}
            onToggle={() => setMuted((current) => !current)}
          />
        </div>
      )}
    </div>
  );
}
