// Small pieces every viewer shares: the alert sign, the extension badge, the file summary line,
// the documents' page slider.
import type { GroupFile } from '../bridge/contract';
import { baseName, extensionLabel, formatBytes } from '../format';
import { Icon } from '../icons/Icon';

export function AlertSign() {
  return (
    <span className="viewer-alert">
      <Icon name="alert-triangle" />
    </span>
  );
}

export function ExtBadge({ path }: { path: string }) {
  return <span className="ext-badge">{extensionLabel(path)}</span>;
}

// "name (EXT · resolution · size)"; without a resolution, "name (EXT · size)".
export function FileSummary({ file, withResolution }: { file: GroupFile; withResolution: boolean }) {
  const parts = [extensionLabel(file.path)];
  if (withResolution) parts.push(file.resolution === '' ? '—' : file.resolution);
  parts.push(formatBytes(file.size));
  return (
    <div className="viewer-summary">
      {baseName(file.path)} ({parts.join(' · ')})
    </div>
  );
}

// A still that stands in until a frame arrives.
export const kBlankImage = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';

// The slider that moves every shown document to the same place, in percent of its pages; its
// classes are `{area}-transport`, `{area}-doc-seek` and `{area}-doc-value`.
export function DocumentSeek({
  area,
  position,
  onPosition,
}: {
  area: string;
  position: number;
  onPosition: (position: number) => void;
}) {
  return (
    <div className={`${area}-transport`}>
      <input
        type="range"
        className={`${area}-doc-seek`}
        min={0}
        max={100}
        value={position}
        onChange={(event) => onPosition(Number(event.target.value))}
      />
      <span className={`${area}-doc-value`}>{position}%</span>
    </div>
  );
}
