// The main area: the duplicate groups of the last scan, or the empty state that fits. The full
// results table replaces the list with its own rows.
import type { DuplicateGroup } from './bridge/contract';
import { baseName, formatBytes } from './format';
import { fill, type Dictionary } from './i18n/language';

interface ResultsProps {
  dictionary: Dictionary;
  groups: DuplicateGroup[];
  selectedGroupId: number | null;
  focusedPath: string | null;
  scanDone: boolean;
  scanning: boolean;
  allResolved: boolean;
  scannedFilesCount: number | null;
  threshold: number;
  onSelect: (groupId: number, path: string) => void;
}

function EmptyState({ title, text }: { title: string; text: string }) {
  return (
    <div className="empty-state" data-testid="empty-state">
      <h2 className="empty-title">{title}</h2>
      <p className="empty-text">{text}</p>
    </div>
  );
}

export function Results(props: ResultsProps) {
  const { dictionary, groups } = props;
  if (groups.length === 0) {
    if (props.scanning) return null;
    if (props.scanDone) {
      const text =
        (props.scannedFilesCount ?? 0) === 0
          ? dictionary.noFilesDesc
          : fill(dictionary.noDuplicatesDesc, { threshold: props.threshold });
      return <EmptyState title={dictionary.noDuplicates} text={text} />;
    }
    return <EmptyState title={dictionary.noActiveScan} text={dictionary.noActiveScanDesc} />;
  }
  return (
    <ol className="group-list" data-testid="group-list">
      {groups.map((group, index) => (
        <li
          key={group.id}
          className={`group${group.id === props.selectedGroupId ? ' selected' : ''}`}
          data-group-id={group.id}
        >
          <div className="group-summary">
            {fill(dictionary.groupSummary, { idx: index + 1, count: group.files.length })}
          </div>
          <ul className="group-files">
            {group.files.map((file) => (
              <li
                key={file.path}
                className={`group-file${file.path === props.focusedPath ? ' focused' : ''}`}
                title={file.path}
                onClick={() => props.onSelect(group.id, file.path)}
              >
                <span className="file-name">{baseName(file.path)}</span>
                <span className="file-size">{formatBytes(file.size)}</span>
                <span className="file-resolution">{file.resolution}</span>
              </li>
            ))}
          </ul>
        </li>
      ))}
    </ol>
  );
}
