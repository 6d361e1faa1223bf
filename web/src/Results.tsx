// The main area: the results toolbar (sidebar toggle, search, group counts) over the results
// table, or the empty state that fits.
import type { RefObject } from 'react';
import { fill } from './i18n/language';
import { ResultsTreeTable, type ResultsTreeTableProps } from './results/ResultsTreeTable';
import { modifierName } from './results/HelpOverlay';
import { Icon } from './icons/Icon';

interface ResultsProps extends ResultsTreeTableProps {
  totalGroups: number;
  processedGroups: number;
  scanDone: boolean;
  scanning: boolean;
  allResolved: boolean;
  scannedFilesCount: number | null;
  threshold: number;
  search: string;
  searchBox: RefObject<HTMLInputElement | null>;
  onSearch: (text: string) => void;
  onResetFilters: () => void;
  sidebarCollapsed: boolean;
  onToggleSidebar: () => void;
}

function EmptyState({ title, text, children }: { title: string; text: string; children?: React.ReactNode }) {
  return (
    <div className="empty-state" data-testid="empty-state">
      <h2 className="empty-title">{title}</h2>
      <p className="empty-text">{text}</p>
      {children}
    </div>
  );
}

export function sidebarKey(): string {
  return `${modifierName()}+B`;
}

export function Results(props: ResultsProps) {
  const { dictionary: d } = props;
  const key = sidebarKey();
  const openSidebar = props.sidebarCollapsed && (
    <button type="button" className="btn btn-open-sidebar" onClick={props.onToggleSidebar}>
      {fill(d.openSidebar, { key })}
    </button>
  );

  if (props.totalGroups === 0) {
    if (props.scanning) return null;
    let state;
    if (props.allResolved) state = <EmptyState title={d.noDuplicatesLeft} text={d.noDuplicatesLeftDesc} />;
    else if (props.scanDone) {
      const text =
        (props.scannedFilesCount ?? 0) === 0 ? d.noFilesDesc : fill(d.noDuplicatesDesc, { threshold: props.threshold });
      state = <EmptyState title={d.noDuplicates} text={text} />;
    } else state = <EmptyState title={d.noActiveScan} text={d.noActiveScanDesc} />;
    return (
      <div className="results-empty">
        {state}
        {openSidebar}
      </div>
    );
  }

  const query = props.search.trim() !== '' ? props.search : d.fileType;
  return (
    <div className="results">
      <div className="results-toolbar">
        <button
          type="button"
          className="btn btn-sidebar-toggle"
          title={fill(props.sidebarCollapsed ? d.showSidebar : d.hideSidebar, { key })}
          aria-pressed={!props.sidebarCollapsed}
          onClick={props.onToggleSidebar}
        >
          {d.sidebar}
        </button>
        <div className="search-box">
          <input
            ref={props.searchBox}
            type="text"
            className="search-input"
            data-testid="search"
            placeholder={d.searchPlaceholder}
            value={props.search}
            onChange={(event) => props.onSearch(event.target.value)}
            onKeyDown={(event) => {
              if (event.key !== 'Escape') return;
              event.preventDefault();
              props.onSearch('');
              event.currentTarget.blur();
            }}
          />
          {props.search !== '' && (
            <button
              type="button"
              className="btn btn-icon search-clear"
              aria-label={d.clearSearch}
              title={d.clearSearch}
              onClick={() => props.onSearch('')}
            >
              <Icon name="close" />
            </button>
          )}
        </div>
        <span className="group-count" data-testid="group-count">
          {props.processedGroups} / {props.totalGroups} {d.groupsWord}
        </span>
      </div>
      {props.processedGroups === 0 ? (
        <EmptyState title={d.nothingFound} text={fill(d.noResultsText, { q: query })}>
          <button type="button" className="btn btn-reset-filters" onClick={props.onResetFilters}>
            {d.resetFilters}
          </button>
        </EmptyState>
      ) : (
        <ResultsTreeTable {...props} />
      )}
    </div>
  );
}
