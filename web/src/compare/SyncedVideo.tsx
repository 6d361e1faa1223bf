// One video of the compare view's cards: a player without controls driven by the view, and
// registered under its path with its current kind so that the view can keep it in step.
import { useCallback, useEffect, useState } from 'react';
import type { GroupFile } from '../bridge/contract';
import type { Dictionary } from '../i18n/language';
import { VideoPlayer, type PlayerMode } from '../player/VideoPlayer';
import { useMediaRegistry } from './mediaRegistry';

interface Props {
  file: GroupFile;
  dictionary: Dictionary;
  playing: boolean;
  // Playing all was asked: the lazy player starts preparing at once.
  activate: boolean;
  seekRatio: number | null;
  volume: number;
  muted: boolean;
}

export function SyncedVideo({ file, dictionary, playing, activate, seekRatio, volume, muted }: Props) {
  const registry = useMediaRegistry();
  const [element, setElement] = useState<HTMLVideoElement | null>(null);
  const [mode, setMode] = useState<PlayerMode>('native');
  const videoRef = useCallback((video: HTMLVideoElement | null) => setElement(video), []);
  useEffect(() => {
    if (registry === null || element === null) return undefined;
    registry.register(file.path, element, mode === 'native' ? 'native' : 'hls', file.duration);
    return () => registry.unregister(file.path, element);
  }, [registry, element, mode, file.path, file.duration]);
  return (
    <VideoPlayer
      path={file.path}
      dictionary={dictionary}
      lazy
      prewarm
      videoRef={videoRef}
      activate={activate}
      externalPlaying={playing}
      externalSeekRatio={seekRatio ?? undefined}
      externalVolume={volume}
      forcedMuted={muted}
      onModeChange={setMode}
    />
  );
}
