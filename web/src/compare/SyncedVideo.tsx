// One video of the compare view's cards: driven by the view and registered under its path so
// that the view can keep it in step with the others.
import { useEffect, useRef } from 'react';
import { convertFileSrc } from '../bridge/bridge';
import type { GroupFile } from '../bridge/contract';
import { useMediaRegistry } from './mediaRegistry';

interface Props {
  file: GroupFile;
  playing: boolean;
  seekRatio: number | null;
  volume: number;
  muted: boolean;
}

export function SyncedVideo({ file, playing, seekRatio, volume, muted }: Props) {
  const registry = useMediaRegistry();
  const element = useRef<HTMLVideoElement>(null);
  useEffect(() => {
    const video = element.current;
    if (registry === null || video === null) return undefined;
    registry.register(file.path, video, 'native', file.duration);
    return () => registry.unregister(file.path, video);
  }, [registry, file.path, file.duration]);
  useEffect(() => {
    const video = element.current;
    if (video === null) return;
    if (playing) video.play().catch(() => {});
    else video.pause();
  }, [playing]);
  useEffect(() => {
    const video = element.current;
    if (video === null || seekRatio === null || !(video.duration > 0)) return;
    video.currentTime = seekRatio * video.duration;
  }, [seekRatio]);
  useEffect(() => {
    const video = element.current;
    if (video === null) return;
    video.volume = Math.max(0, Math.min(1, volume));
    video.muted = muted;
  }, [volume, muted]);
  return <video ref={element} className="synced-video" src={convertFileSrc(file.path)} preload="auto" playsInline />;
}
