// The compare view: the files of the current group two at a time (or the pinned file beside each
// of the others) at full size, one transport for all of them, marks, and the deletion of the
// group's marked files.
import { useEffect, useMemo, useState, type ReactNode, type RefObject } from 'react';
import { convertFileSrc } from '../bridge/bridge';
import type { DuplicateGroup, GroupFile } from '../bridge/contract';
import {
  baseName,
  dirName,
  fileKindOfPath,
  formatBytes,
  formatTime,
  isDocumentPath,
  isGifPath,
  isTextPath,
} from '../format';
import type { Dictionary } from '../i18n/language';
import type { FileBadge } from '../results/ResultsTreeTable';
import { CompositePlayer } from '../player/CompositePlayer';
import { aspectOf } from '../inspector/layout';
import { AudioPlayer } from '../viewers/AudioPlayer';
import { DocumentPageViewer } from '../viewers/DocumentPageViewer';
import { DocumentSeek } from '../viewers/common';
import { GifPlayer } from '../viewers/GifPlayer';
import { TextPreview } from '../viewers/TextPreview';
import { allReady, useStartGate } from '../viewers/useStartGate';
import { MuteToggle, PlayToggle, ScrubSlider } from '../viewers/TransportControls';
import { useScrub } from '../viewers/useScrub';
import { useMediaRegistry } from './mediaRegistry';
import { pageCountOf, visibleFiles } from './pages';
import { SyncedVideo } from './SyncedVideo';
import { useCompareSync } from './useCompareSync';
import { Icon } from '../icons/Icon';

export const kScrubReleaseMs = 300;
export const kDefaultVolume = 0.5;
const kFirstGifRatio = 0.25;

// What the window's key handler may do while the view is open.
export interface CompareKeys {
  page: (step: 1 | -1) => void;
  togglePlaying: () => void;
}

export type DeletionMode = 'trash' | 'permanent';

export interface CompareModalProps {
  dictionary: Dictionary;
  group: DuplicateGroup;
  // The group's position in the list, from 1.
  groupNumber: number;
  marks: ReadonlySet<string>;
  bestPath: string | null;
  isDeletable: (path: string) => boolean;
  // The folder badge in dual mode, none otherwise.
  badgeOf: (path: string) => FileBadge | null;
  volumes: ReadonlyMap<string, number>;
  onVolume: (path: string, volume: number) => void;
  onToggleMark: (path: string) => void;
  onAutoSelect: () => void;
  onApply: (mode: DeletionMode) => void;
  onClose: () => void;
  keys: RefObject<CompareKeys | null>;
}

const isTimed = (path: string) => {
  const kind = fileKindOfPath(path);
  return kind === 'video' || kind === 'audio';
};

function footOf(file: GroupFile): string {
  const parts = [file.resolution];
  if (file.duration !== null && file.duration > 0) parts.push(`${Math.round(file.duration)}s`);
  if (file.codec !== '' && file.codec !== 'Unknown') parts.push(file.codec);
  parts.push(formatBytes(file.size));
  return parts.join(' · ');
}

export function CompareModal(props: CompareModalProps) {
  const { dictionary: d, group, marks } = props;
  const registry = useMediaRegistry();
  const [page, setPage] = useState(0);
  const [pinned, setPinned] = useState<string | null>(null);
  const [playing, setPlaying] = useState(false);
  const [scrubbing, setScrubbing] = useState(false);
  const [seek, setSeek] = useState(0);
  const [progress, setProgress] = useState(0);
  const [gif, setGif] = useState({ playing: false, ratio: kFirstGifRatio });
  const [docPosition, setDocPosition] = useState(0);
  const [mode, setMode] = useState<DeletionMode>('trash');
  const [mosaicMuted, setMosaicMuted] = useState(false);

  const files = group.files;
  const pages = pageCountOf(files, pinned);
  const shownPage = Math.min(page, pages - 1);
  const visible = useMemo(
    () => visibleFiles(files, pinned, shownPage, props.bestPath),
    [files, pinned, shownPage, props.bestPath],
  );
  const visibleKey = visible.map((file) => file.path).join('\n');
  const videos = visible.filter((file) => fileKindOfPath(file.path) === 'video');
  const timed = visible.filter((file) => isTimed(file.path));
  const duration = timed.reduce((longest, file) => Math.max(longest, file.duration ?? 0), 0);

  // A new page, pin or group starts the documents at their first page and the media from the top.
  useEffect(() => {
    setDocPosition(0);
    setProgress(0);
    setSeek(0);
  }, [visibleKey, group.id]);

  const turn = (step: 1 | -1) => setPage((current) => Math.max(0, Math.min(pages - 1, current + step)));
  const togglePin = (path: string) => {
    setPinned((current) => (current === path ? null : path));
    setPage(0);
  };
  const togglePlaying = () => setPlaying((current) => !current);
  props.keys.current = { page: turn, togglePlaying };
  useEffect(
    () => () => {
      props.keys.current = null;
    },
    [props.keys],
  );

  const scrub = useScrub({ releaseMs: kScrubReleaseMs, apply: setSeek, onScrubbing: setScrubbing });
  const gateOpen = useStartGate(playing && videos.length > 0, () => {
    const elements = registry?.elements().map((entry) => entry.element) ?? [];
    return elements.length >= videos.length && allReady(elements);
  });
  const started = videos.length === 0 ? playing : gateOpen;
  const mosaic = visible.length >= 2 && videos.length === visible.length;
  const onlyAudio = timed.length > 0 && videos.length === 0;
  useCompareSync({
    registry,
    playing: playing && videos.length > 0 && !mosaic,
    scrubbing,
    seekRatio: seek / 1000,
    onProgress: setProgress,
  });

  const volumeOf = (path: string) => props.volumes.get(path) ?? kDefaultVolume;
  const markedHere = files.filter((file) => marks.has(file.path)).length;
  const seekRatio = scrubbing ? seek / 1000 : null;

  const media = (file: GroupFile): ReactNode => {
    const path = file.path;
    const kind = fileKindOfPath(path);
    const volume = volumeOf(path);
    if (kind === 'video')
      return (
        <SyncedVideo
          file={file}
          dictionary={d}
          playing={started}
          activate={playing}
          seekRatio={seekRatio}
          volume={volume}
          muted={volume === 0}
        />
      );
    if (isDocumentPath(path)) return <DocumentPageViewer path={path} ratio={docPosition / 100} dictionary={d} />;
    if (isGifPath(path))
      return <GifPlayer path={path} dictionary={d} hideControls outside={{ ...gif, scrubbing: false }} />;
    if (kind === 'audio')
      return (
        <AudioPlayer
          file={file}
          dictionary={d}
          controls={false}
          outside={{
            playing: started,
            seekRatio,
            volume,
            muted: volume === 0,
            onProgress: onlyAudio && !scrubbing ? setProgress : undefined,
          }}
        />
      );
    if (isTextPath(path)) return <TextPreview path={path} dictionary={d} />;
    return <img className="compare-image" src={convertFileSrc(path)} alt={baseName(path)} />;
  };

  const head = (file: GroupFile, card: boolean) => {
    const path = file.path;
    const volume = volumeOf(path);
    const badge = props.badgeOf(path);
    return (
      <div className="compare-head">
        {props.bestPath === path && <span className="badge badge-keep">{d.badgeKeep}</span>}
        <div className="compare-name" title={path}>
          <span className="compare-file-name">{baseName(path)}</span>
          <span className="compare-folder">{dirName(path)}</span>
        </div>
        {isTimed(path) && (
          <MuteToggle
            className="compare-mute"
            muted={volume === 0}
            title={d.volume}
            onToggle={() => props.onVolume(path, volume === 0 ? kDefaultVolume : 0)}
          />
        )}
        {card && isTimed(path) && (
          <input
            type="range"
            className="compare-volume"
            min={0}
            max={1}
            step={0.05}
            value={volume}
            onChange={(event) => props.onVolume(path, Number(event.target.value))}
          />
        )}
        {badge && (
          <span className={`badge badge-folder ${badge.className}`} title={badge.hint}>
            {badge.label}
          </span>
        )}
        <button
          type="button"
          className={`btn compare-pin${pinned === path ? ' active' : ''}`}
          title={d.setAsReference}
          onClick={() => togglePin(path)}
        >
          {d.pinLabel}
        </button>
        <label className="compare-mark">
          <input
            type="checkbox"
            checked={marks.has(path)}
            disabled={!props.isDeletable(path)}
            onChange={() => props.onToggleMark(path)}
          />
          {d.deleteLabel}
        </label>
      </div>
    );
  };

  const rowClass = (path: string) =>
    [marks.has(path) ? 'marked-delete' : '', props.bestPath === path ? 'keep-best' : ''].filter(Boolean).join(' ');

  let content: ReactNode;
  if (mosaic)
    content = (
      <div className="compare-mosaic">
        <div className="compare-heads">
          {visible.map((file) => (
            <div key={file.path} className={`compare-slot ${rowClass(file.path)}`} data-path={file.path}>
              {head(file, false)}
            </div>
          ))}
        </div>
        <div className="compare-mosaic-media">
          <CompositePlayer
            files={visible.map((file) => ({ path: file.path, ar: aspectOf(file) }))}
            dictionary={d}
            audio
            volume={mosaicMuted ? 0 : 1}
            mutedPaths={new Set(visible.filter((file) => volumeOf(file.path) === 0).map((file) => file.path))}
            playing={playing}
            seekRatio={seekRatio ?? undefined}
            onProgress={(ratio) => {
              if (!scrubbing) setProgress(ratio);
            }}
            selectedPaths={new Set(visible.filter((file) => marks.has(file.path)).map((file) => file.path))}
            onCellClick={togglePin}
          />
        </div>
        <div className="compare-feet">
          {visible.map((file) => (
            <div key={file.path} className="compare-foot">
              {footOf(file)}
            </div>
          ))}
        </div>
      </div>
    );
  else
    content = (
      <div className="compare-cards">
        {visible.map((file) => (
          <div key={file.path} className={`compare-card ${rowClass(file.path)}`} data-path={file.path}>
            {head(file, true)}
            <div className="compare-media">{media(file)}</div>
            <div className="compare-foot">{footOf(file)}</div>
          </div>
        ))}
      </div>
    );

  let transport: ReactNode = null;
  if (timed.length > 0) {
    const shown = scrub.dragValue ?? Math.round(progress * 1000);
    transport = (
      <div className="compare-transport">
        <PlayToggle className="compare-play" playing={playing} dictionary={d} onToggle={togglePlaying} />
        {mosaic && (
          <MuteToggle
            className="compare-mosaic-mute"
            muted={mosaicMuted}
            title={d.volume}
            onToggle={() => setMosaicMuted((current) => !current)}
          />
        )}
        <ScrubSlider className="compare-seek" value={shown} scrub={scrub} />
        <span className="compare-time">
          {formatTime(progress * duration, true)} / {formatTime(duration, true)}
        </span>
      </div>
    );
  } else if (visible.some((file) => isGifPath(file.path)))
    transport = (
      <div className="compare-transport">
        <PlayToggle
          className="compare-play"
          playing={gif.playing}
          dictionary={d}
          onToggle={() => setGif((current) => ({ ...current, playing: !current.playing }))}
        />
        <input
          type="range"
          className="compare-gif-seek"
          min={0}
          max={100}
          value={Math.round(gif.ratio * 100)}
          onChange={(event) => setGif({ playing: false, ratio: Number(event.target.value) / 100 })}
        />
      </div>
    );
  else if (visible.some((file) => isDocumentPath(file.path)))
    transport = <DocumentSeek area="compare" position={docPosition} onPosition={setDocPosition} />;

  return (
    <div className="compare-modal" role="dialog" aria-modal="true">
      <div className="compare-header">
        <h2 className="compare-title">
          {d.compareTitle} #{props.groupNumber} · {files.length} {d.copiesWord} · {markedHere} {d.toDeleteWord}
        </h2>
        <button
          type="button"
          className="btn compare-close"
          title={d.close}
          aria-label={d.close}
          onClick={props.onClose}
        >
          <Icon name="close" />
        </button>
      </div>
      <div className="compare-body">{content}</div>
      {transport}
      <div className="compare-nav">
        <button type="button" className="btn compare-prev" disabled={shownPage === 0} onClick={() => turn(-1)}>
          ‹ {d.prevShort}
        </button>
        <span className="compare-page-label">
          {pinned !== null && `${d.pinnedLabel} · `}
          {shownPage + 1} / {pages}
        </span>
        <button type="button" className="btn compare-next" disabled={shownPage >= pages - 1} onClick={() => turn(1)}>
          {d.nextShort} ›
        </button>
      </div>
      <div className="compare-footer">
        <div className="compare-mode" role="radiogroup">
          {(['trash', 'permanent'] as const).map((value) => (
            <label key={value} className={`compare-mode-choice${mode === value ? ' active' : ''}`}>
              <input type="radio" name="compare-mode" checked={mode === value} onChange={() => setMode(value)} />
              {value === 'trash' ? d.toTrash : d.permanently}
            </label>
          ))}
        </div>
        <button type="button" className="btn compare-auto" onClick={props.onAutoSelect}>
          {d.autoSelect}
        </button>
        <button type="button" className="btn compare-cancel" onClick={props.onClose}>
          {d.cancel}
        </button>
        <button
          type="button"
          className="btn btn-primary compare-apply"
          disabled={markedHere === 0}
          onClick={() => props.onApply(mode)}
        >
          {d.applyLabel} ({markedHere})
        </button>
      </div>
    </div>
  );
}
