// The right-hand pane: the focused video in a full player, or the selected videos as one mosaic.
import { useEffect, useState } from 'react';
import type { GroupFile } from '../bridge/contract';
import { fileKindOfPath } from '../format';
import type { Dictionary } from '../i18n/language';
import { CompositePlayer } from '../player/CompositePlayer';
import { VideoPlayer } from '../player/VideoPlayer';

export interface InspectorPaneProps {
  dictionary: Dictionary;
  // The selected files in the order of the groups (at most 16), else the focused file alone.
  previewFiles: GroupFile[];
  selectedPaths: ReadonlySet<string>;
  onCellClick: (path: string) => void;
}

function aspectOf(resolution: string): number {
  const match = /^(\d+)x(\d+)$/.exec(resolution);
  if (!match) return 1;
  const ratio = Number(match[1]) / Number(match[2]);
  return Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
}

function mosaicColumns(videos: GroupFile[]): number {
  const root = Math.sqrt(videos.length);
  return aspectOf(videos[0].resolution) >= 1.2 ? Math.max(1, Math.floor(root)) : Math.ceil(root);
}

export function InspectorPane(props: InspectorPaneProps) {
  const d = props.dictionary;
  const files = props.previewFiles;
  const videos = files.filter((file) => fileKindOfPath(file.path) === 'video');
  const [playing, setPlaying] = useState(false);
  const [progress, setProgress] = useState(0);
  const key = files.map((file) => file.path).join('\n');
  useEffect(() => {
    setPlaying(false);
    setProgress(0);
  }, [key]);

  if (files.length === 1 && videos.length === 1)
    return (
      <aside className="inspector-pane" data-testid="inspector">
        <VideoPlayer key={videos[0].path} path={videos[0].path} dictionary={d} controls />
      </aside>
    );
  if (files.length > 1 && videos.length > 1)
    return (
      <aside className="inspector-pane" data-testid="inspector">
        <CompositePlayer
          files={videos.map((file) => ({ path: file.path, ar: aspectOf(file.resolution) }))}
          dictionary={d}
          playing={playing}
          onProgress={setProgress}
          onCellClick={props.onCellClick}
          selectedPaths={props.selectedPaths}
          cols={mosaicColumns(videos)}
        />
        <div className="inspector-transport">
          <button
            type="button"
            className="btn btn-icon inspector-play"
            title={playing ? d.pauseAllVideos : d.playAllVideos}
            aria-label={playing ? d.pauseAllVideos : d.playAllVideos}
            onClick={() => setPlaying((value) => !value)}
          >
            <span className={`icon ${playing ? 'icon--pause' : 'icon--play'}`} />
          </button>
          <progress className="inspector-progress" max={1000} value={Math.round(progress * 1000)} />
        </div>
      </aside>
    );
  return null;
}
