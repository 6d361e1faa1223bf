// The viewers by kind of file: the full one for a single file, and the small one for a cell of
// the multi preview.
import type { ReactNode } from 'react';
import { convertFileSrc } from '../bridge/bridge';
import type { GroupFile } from '../bridge/contract';
import { baseName, dirName, fileKindOfPath, formatBytes, isDocumentPath, isGifPath, isTextPath } from '../format';
import type { Dictionary } from '../i18n/language';
import { AudioPlayer } from './AudioPlayer';
import { ExtBadge, FileSummary } from './common';
import { DocumentPageViewer, DocumentThumb } from './DocumentPageViewer';
import { DocumentReader } from './DocumentReader';
import { GifPlayer } from './GifPlayer';
import { TextPreview } from './TextPreview';
import { Icon } from '../icons/Icon';

// What the videos are shown by: the player belongs to the page's player module.
export type VideoSlot = (file: GroupFile) => ReactNode;

interface SingleProps {
  file: GroupFile;
  dictionary: Dictionary;
  video: VideoSlot;
}

export function SingleViewer({ file, dictionary: d, video }: SingleProps) {
  const path = file.path;
  const kind = fileKindOfPath(path);
  let body: ReactNode;
  if (kind === 'video') body = video(file);
  else if (isGifPath(path)) body = <GifPlayer path={path} dictionary={d} />;
  else if (isDocumentPath(path)) body = <DocumentReader path={path} dictionary={d} />;
  else if (kind === 'photo')
    body = (
      <>
        <img className="single-image" src={convertFileSrc(path)} alt={baseName(path)} />
        <FileSummary file={file} withResolution />
      </>
    );
  else if (isTextPath(path))
    body = (
      <>
        <TextPreview path={path} dictionary={d} />
        <FileSummary file={file} withResolution={false} />
      </>
    );
  else if (kind === 'audio') body = <AudioPlayer file={file} dictionary={d} controls />;
  else
    body = (
      <div className="preview-placeholder">
        <span className="file-sign">
          <Icon name="file" />
        </span>
        <ExtBadge path={path} />
        <div className="placeholder-name">{baseName(path)}</div>
        <div className="placeholder-size">{formatBytes(file.size)}</div>
        <div className="placeholder-note">{d.previewUnavailable}</div>
        <FileSummary file={file} withResolution={false} />
      </div>
    );
  return (
    <div className="single-viewer" data-path={path}>
      {body}
      {/* Same-named copies differ by their folder: shown without hovering. */}
      <div className="viewer-folder" title={path}>
        {dirName(path)}
      </div>
    </div>
  );
}

export interface PreviewTransport {
  playing: boolean;
  // The shared position, 0 to 1.
  ratio: number;
  scrubbing: boolean;
  // The document position 0 to 1, or none for thumbnails.
  docPosition: number | null;
  // Animations start only once the start gate opens.
  gateOpen: boolean;
}

interface PreviewProps {
  file: GroupFile;
  dictionary: Dictionary;
  transport: PreviewTransport;
  video: VideoSlot;
}

export function MediaPreview({ file, dictionary: d, transport, video }: PreviewProps) {
  const path = file.path;
  const kind = fileKindOfPath(path);
  if (kind === 'video') return <>{video(file)}</>;
  if (isDocumentPath(path))
    return transport.docPosition === null ? (
      <DocumentThumb path={path} />
    ) : (
      <DocumentPageViewer path={path} ratio={transport.docPosition} dictionary={d} />
    );
  if (isGifPath(path))
    return (
      <GifPlayer
        path={path}
        dictionary={d}
        hideControls
        outside={{
          playing: transport.playing && transport.gateOpen,
          ratio: transport.ratio,
          scrubbing: transport.scrubbing,
        }}
      />
    );
  if (kind === 'photo') return <img className="preview-image" src={convertFileSrc(path)} alt="" loading="lazy" />;
  if (isTextPath(path)) return <TextPreview path={path} dictionary={d} />;
  if (kind === 'audio') return <AudioPlayer file={file} dictionary={d} controls={false} />;
  return (
    <div className="preview-placeholder">
      <ExtBadge path={path} />
      <div className="placeholder-name">{baseName(path)}</div>
      <div className="placeholder-note">{d.unsupported}</div>
    </div>
  );
}
