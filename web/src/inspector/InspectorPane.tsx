// The right-hand pane: the one selected file in its full viewer, or up to 16 files side by side
// with one shared transport.
import { useEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';
import type { GroupFile } from '../bridge/contract';
import { extensionLabel, fileKindOfPath, isDocumentPath, isGifPath } from '../format';
import { fill, type Dictionary } from '../i18n/language';
import { frontendLog } from '../log';
import { CompositePlayer } from '../player/CompositePlayer';
import { VideoPlayer } from '../player/VideoPlayer';
import { DocumentSeek } from '../viewers/common';
import { MediaPreview, SingleViewer, type PreviewTransport } from '../viewers/SingleViewer';
import { allReady, useStartGate } from '../viewers/useStartGate';
import { PlayToggle, ScrubSlider } from '../viewers/TransportControls';
import { useScrub } from '../viewers/useScrub';
import { aspectOf, columnsFor, docMosaicRatios, layoutDocMosaic } from './layout';
import { kPreviewLimit } from './previewFiles';

export const kFollowMs = 250;
export const kScrubReleaseMs = 350;
// Without any video element the gate opens this soon.
const kNoVideoGateMs = 500;
const kStateLogMs = 60_000;
const kStateEveryMs = 2000;

export interface InspectorPaneProps {
  dictionary: Dictionary;
  previewFiles: GroupFile[];
  selectedPaths: ReadonlySet<string>;
  onFocusAlone: (path: string) => void;
}

// The media area's width, once it is laid out.
function useWidth(target: React.RefObject<HTMLElement | null>): number | null {
  const [width, setWidth] = useState<number | null>(null);
  useEffect(() => {
    const element = target.current;
    if (element === null) return undefined;
    const measure = () => setWidth(element.clientWidth > 0 ? element.clientWidth : null);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [target]);
  return width;
}

export function InspectorPane({ dictionary: d, previewFiles, selectedPaths, onFocusAlone }: InspectorPaneProps) {
  const area = useRef<HTMLDivElement>(null);
  const width = useWidth(area);
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [scrubbing, setScrubbing] = useState(false);
  const [docPosition, setDocPosition] = useState(0);
  const previewKey = previewFiles.map((file) => file.path).join('\n');

  useEffect(() => {
    setPlaying(false);
    setPosition(0);
    setDocPosition(0);
  }, [previewKey]);

  const scrub = useScrub({ releaseMs: kScrubReleaseMs, apply: setPosition, onScrubbing: setScrubbing });
  const videoElements = () => [...(area.current?.querySelectorAll('video') ?? [])];
  const gateOpen = useStartGate(playing, (elapsed) => {
    const elements = videoElements();
    return elements.length === 0 ? elapsed >= kNoVideoGateMs : allReady(elements);
  });

  const videos = previewFiles.filter((file) => fileKindOfPath(file.path) === 'video');
  const others = previewFiles.filter((file) => fileKindOfPath(file.path) !== 'video');
  const mosaicShown = previewFiles.length > 1 && videos.length >= 2;
  const hasTimeline = videos.length > 0 || others.some((file) => isGifPath(file.path));
  const hasDocs = others.some((file) => isDocumentPath(file.path));

  // The slider follows the longest video while playing, unless the user holds it.
  const firstDuration = previewFiles[0]?.duration ?? 0;
  useEffect(() => {
    // The mosaic reports its own position.
    if (!playing || previewFiles.length < 2 || mosaicShown) return undefined;
    const started = Date.now();
    let lastLog = -Infinity;
    const timer = setInterval(() => {
      const elements = videoElements();
      let longest: HTMLVideoElement | null = null;
      for (const element of elements)
        if (longest === null || (element.duration || 0) > (longest.duration || 0)) longest = element;
      if (longest === null) return;
      const now = Date.now();
      if (now - started < kStateLogMs && now - lastLog >= kStateEveryMs) {
        lastLog = now;
        const states = elements.map(
          (element) => `[${element.currentTime.toFixed(2)}${element.paused ? 'P' : ''}:${element.readyState}]`,
        );
        frontendLog(`[SYNC-STATE] m=${longest.currentTime.toFixed(2)} ${states.join(' ')}`);
      }
      if (scrubbingRef.current) return;
      const total = firstDuration > 0 ? firstDuration : longest.duration;
      if (total > 0) setPosition(Math.min(1000, (longest.currentTime / total) * 1000));
    }, kFollowMs);
    return () => clearInterval(timer);
  }, [playing, previewKey, firstDuration, previewFiles.length, mosaicShown]);
  const scrubbingRef = useRef(scrubbing);
  scrubbingRef.current = scrubbing;

  if (previewFiles.length === 0)
    return (
      <aside className="inspector-pane" data-testid="inspector" ref={area}>
        <div className="inspector-empty">{d.inspectEmpty}</div>
      </aside>
    );
  if (previewFiles.length === 1)
    return (
      <aside className="inspector-pane" data-testid="inspector" ref={area}>
        <SingleViewer
          file={previewFiles[0]}
          dictionary={d}
          video={(file) => <VideoPlayer key={file.path} path={file.path} dictionary={d} controls />}
        />
      </aside>
    );

  const transport: PreviewTransport = {
    playing,
    ratio: (scrub.dragValue ?? position) / 1000,
    scrubbing,
    docPosition: !hasTimeline && hasDocs ? docPosition / 100 : null,
    gateOpen,
  };
  const cell = (file: GroupFile, content: ReactNode, style?: CSSProperties) => (
    <div
      key={file.path}
      className={`preview-cell${selectedPaths.has(file.path) ? ' selected' : ''}`}
      data-path={file.path}
      style={style}
      onClick={() => onFocusAlone(file.path)}
    >
      <span className="ext-badge">{extensionLabel(file.path)}</span>
      {content}
    </div>
  );
  // A video among other files: lazy, started by the gate like the animations.
  const video = (file: GroupFile) => (
    <VideoPlayer
      key={file.path}
      path={file.path}
      dictionary={d}
      lazy
      prewarm
      activate={playing}
      externalPlaying={playing && gateOpen}
      externalSeekRatio={scrubbing ? transport.ratio : undefined}
    />
  );
  const preview = (file: GroupFile) =>
    cell(file, <MediaPreview file={file} dictionary={d} transport={transport} video={video} />);
  const mosaic = () => (
    <div className="preview-mosaic">
      <CompositePlayer
        files={videos.map((file) => ({ path: file.path, ar: aspectOf(file) }))}
        dictionary={d}
        playing={playing}
        seekRatio={scrubbing ? transport.ratio : undefined}
        onProgress={(ratio) => {
          if (!scrubbingRef.current) setPosition(Math.min(1000, ratio * 1000));
        }}
        onCellClick={onFocusAlone}
        selectedPaths={selectedPaths}
        cols={columnsFor(videos.length, aspectOf(videos[0]))}
      />
    </div>
  );

  let body: ReactNode;
  if (videos.length >= 2 && others.length >= 1)
    body = (
      <>
        {mosaic()}
        <div className="preview-divider">
          {d.kindOthers} ({others.length})
        </div>
        <div className="preview-shelf">{others.map(preview)}</div>
      </>
    );
  else {
    const columns = columnsFor(previewFiles.length, aspectOf(previewFiles[0]), width);
    const ratios = videos.length === 0 ? docMosaicRatios(others, isDocumentPath) : null;
    const cells: ReactNode[] = [];
    if (videos.length >= 2)
      cells.push(
        <div key="mosaic" className="preview-span">
          {mosaic()}
        </div>,
      );
    else if (videos.length === 1) cells.push(preview(videos[0]));
    if (ratios !== null) {
      const layout = layoutDocMosaic(ratios, columnsFor(others.length, ratios[0]));
      cells.push(
        <div
          key="documents"
          className="preview-span doc-mosaic"
          style={{ aspectRatio: `${layout.width} / ${layout.height}` }}
        >
          {others.map((file, index) => {
            const at = layout.cells[index];
            return cell(file, <MediaPreview file={file} dictionary={d} transport={transport} video={video} />, {
              position: 'absolute',
              left: `${(at.x / layout.width) * 100}%`,
              top: `${(at.y / layout.height) * 100}%`,
              width: `${(at.w / layout.width) * 100}%`,
              height: `${(at.h / layout.height) * 100}%`,
            });
          })}
        </div>,
      );
    } else cells.push(...others.map(preview));
    body = (
      <div
        className={`preview-grid${videos.length >= 2 ? ' preview-grid--mosaic' : ''}`}
        data-columns={columns}
        style={{ gridTemplateColumns: `repeat(${columns}, 1fr)` }}
      >
        {cells}
      </div>
    );
  }

  let controls: ReactNode;
  if (hasTimeline)
    controls = (
      <div className="preview-transport">
        <PlayToggle
          className="preview-play inspector-play"
          playing={playing}
          dictionary={d}
          onToggle={() => setPlaying((current) => !current)}
        />
        <ScrubSlider className="preview-seek" value={Math.round(scrub.dragValue ?? position)} scrub={scrub} />
      </div>
    );
  else if (hasDocs) controls = <DocumentSeek area="preview" position={docPosition} onPosition={setDocPosition} />;
  else controls = <div className="preview-count">{fill(d.selectedCount, { count: selectedPaths.size })}</div>;

  const more = selectedPaths.size - kPreviewLimit;
  return (
    <aside className="inspector-pane" data-testid="inspector" ref={area}>
      <div className="preview-area">{body}</div>
      {more > 0 && <div className="preview-more">{fill(d.previewMoreFiles, { n: more })}</div>}
      {controls}
    </aside>
  );
}
