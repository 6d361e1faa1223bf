// The sidebar's "Analytics": progress while scanning, the type filter, auto-select, the scan's
// figures, the delete button and how the marked files split by kind.
import type { ReactNode } from 'react';
import { formatBytes, type GroupKind } from '../format';
import type { Dictionary } from '../i18n/language';
import type { TypeFilter } from './groupsView';
import { kKindLabelKeys } from './marks';

export interface KindShare {
  kind: GroupKind;
  size: number;
  count: number;
}

const kFilterTexts: [TypeFilter, string][] = [
  ['all', 'allFiles'],
  ['photo', 'kindPhotos'],
  ['video', 'kindVideos'],
  ['audio', 'kindAudio'],
  ['doc', 'kindDocs'],
  ['others', 'kindOthers'],
];

export interface AnalyticsTabProps {
  dictionary: Dictionary;
  progressBox: ReactNode;
  typeFilter: TypeFilter;
  onTypeFilter: (value: TypeFilter) => void;
  strategies: [string, string][];
  strategy: string;
  onStrategy: (value: string) => void;
  onAutoSelect: () => void;
  scanTime: number;
  totalFiles: string;
  speed: number;
  duplicates: number;
  markedSize: number;
  markedCount: number;
  deleteDisabled: boolean;
  onDelete: () => void;
  shares: KindShare[];
}

export function AnalyticsTab(props: AnalyticsTabProps) {
  const { dictionary: d } = props;
  const total = props.shares.reduce((sum, share) => sum + share.size, 0) || 1;
  return (
    <div className="analytics" data-testid="analytics">
      {props.progressBox}
      <section className="analytics-section">
        <h3>{d.filters}</h3>
        <label className="field-label">
          {d.fileType}
          <select
            data-testid="type-filter"
            value={props.typeFilter}
            onChange={(event) => props.onTypeFilter(event.target.value as TypeFilter)}
          >
            {kFilterTexts.map(([value, key]) => (
              <option key={value} value={value}>
                {d[key]}
              </option>
            ))}
          </select>
        </label>
      </section>
      <section className="analytics-section">
        <h3>{d.autoSelect}</h3>
        <select
          data-testid="strategy"
          aria-label={d.autoSelect}
          value={props.strategy}
          onChange={(event) => props.onStrategy(event.target.value)}
        >
          {props.strategies.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
        <button type="button" className="btn btn-primary btn-auto-select" onClick={props.onAutoSelect}>
          {d.autoSelect}
        </button>
      </section>
      <section className="analytics-section">
        <h3>{d.scanResults}</h3>
        <dl className="stats">
          <dt>{d.scanTime}</dt>
          <dd>{props.scanTime.toFixed(1)}s</dd>
          <dt>{d.totalFiles}</dt>
          <dd data-testid="scanned-count">{props.totalFiles}</dd>
          <dt>{d.speed}</dt>
          <dd>{props.speed.toFixed(1)}/s</dd>
          <dt>{d.duplicatesLabel}</dt>
          <dd data-testid="duplicates-count">{props.duplicates}</dd>
          <dt>{d.toDelete}</dt>
          <dd data-testid="to-delete">{formatBytes(props.markedSize)}</dd>
        </dl>
      </section>
      <button
        type="button"
        className="btn btn-danger btn-delete-selected"
        disabled={props.deleteDisabled}
        onClick={props.onDelete}
      >
        {d.deleteSelected} ({props.markedCount})
      </button>
      <section className="analytics-section kind-shares">
        <h3>{d.fileTypes}</h3>
        <div className="share-bar">
          {props.shares.map((share) => (
            <span
              key={share.kind}
              className={`share share-${share.kind}`}
              style={{ width: `${(share.size / total) * 100}%` }}
              title={`${d[kKindLabelKeys[share.kind]]}: ${formatBytes(share.size)}`}
            />
          ))}
        </div>
        <ul className="share-legend">
          {props.shares.map((share) => (
            <li key={share.kind}>
              <span className={`share-dot share-${share.kind}`} />
              {d[kKindLabelKeys[share.kind]]}: {share.count}
            </li>
          ))}
        </ul>
      </section>
    </div>
  );
}
