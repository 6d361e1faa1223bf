// The duplicate groups as one tree table: a row per group and, under an expanded group, a row per
// file. Only the rows near the visible area are in the document; spacer rows stand for the rest.
import { useVirtualizer } from '@tanstack/react-virtual';
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type MouseEvent,
} from 'react';
import type { DuplicateGroup, GroupFile } from '../bridge/contract';
import { baseName, formatBytes } from '../format';
import { fill, type Dictionary } from '../i18n/language';
import {
  durationText,
  formatLabel,
  groupSimilarity,
  similarityClass,
  similarityText,
  sortIndicator,
  type SortKey,
  type SortState,
} from './groupsView';
import { markedSizeOfGroup } from './marks';
import { Icon } from '../icons/Icon';

export const kRowHeight = 38;
const kOverscan = 20;

export type TableRow =
  { kind: 'group'; group: DuplicateGroup; index: number } | { kind: 'file'; group: DuplicateGroup; file: GroupFile };

export interface FileBadge {
  className: string;
  label: string;
  hint: string;
}

// What a row needs to know about the state around it.
export interface RowContext {
  expanded: ReadonlySet<number>;
  selectedGroupId: number | null;
  focusedPath: string | null;
  selectedPaths: ReadonlySet<string>;
  marks: ReadonlySet<string>;
  bestOf: (group: DuplicateGroup) => string | null;
  dual: boolean;
  isDeletable: (path: string) => boolean;
  badgeOf: (path: string) => FileBadge | null;
}

export interface RowHandlers {
  onGroupClick: (group: DuplicateGroup) => void;
  onToggleExpand: (groupId: number) => void;
  onFileMouseDown: (group: DuplicateGroup, file: GroupFile, event: MouseEvent) => void;
  onFileMouseEnter: (group: DuplicateGroup, file: GroupFile) => void;
  onFileClick: (group: DuplicateGroup, file: GroupFile, event: MouseEvent) => void;
  onFileDoubleClick: (group: DuplicateGroup, file: GroupFile) => void;
  onFileContextMenu: (group: DuplicateGroup, file: GroupFile, event: MouseEvent) => void;
  onToggleMark: (path: string) => void;
  onPin: (group: DuplicateGroup, path: string) => void;
}

export interface ResultsTreeTableProps extends RowHandlers {
  dictionary: Dictionary;
  rows: TableRow[];
  context: RowContext;
  sort: SortState;
  onSort: (key: SortKey) => void;
  onEmptyClick: () => void;
  // The row to bring into view; a new object asks again for the same row.
  scrollTarget: { index: number } | null;
}

const kColumns: [SortKey, string][] = [
  ['name', 'colFileGroup'],
  ['format', 'colFormat'],
  ['similarity', 'colSimilarity'],
  ['size', 'colSize'],
  ['resolution', 'colResolution'],
  ['time', 'colTime'],
];

// The widest common value of each figure column: laid out unseen in the header, it keeps the
// column as wide as its figures whichever rows are rendered, so scrolling never resizes columns.
const kFigureSamples: Partial<Record<SortKey, string>> = {
  format: 'WEBM',
  similarity: '100.0%',
  size: '1023.9 MB',
  resolution: '7680x4320',
  time: '999:59',
};

const estimateSize = () => kRowHeight;
const measureElement = (element: Element) => element.getBoundingClientRect().height || kRowHeight;

function GroupRow({
  dictionary,
  group,
  index,
  context,
  handlers,
}: {
  dictionary: Dictionary;
  group: DuplicateGroup;
  index: number;
  context: RowContext;
  handlers: RowHandlers;
}) {
  const expanded = context.expanded.has(group.id);
  const smallest = groupSimilarity(group);
  const anyMarked = group.files.some((file) => context.marks.has(file.path));
  return (
    <>
      <td className="col-name">
        <div className="name-cell">
          <button
            type="button"
            className={`expand-arrow${expanded ? ' expanded' : ''}`}
            aria-expanded={expanded}
            aria-label={expanded ? dictionary.collapseGroup : dictionary.expandGroup}
            onClick={(event) => {
              event.stopPropagation();
              handlers.onToggleExpand(group.id);
            }}
          >
            <Icon name="chevron-right" />
          </button>
          <Icon name="folder" />
          <span className="group-title">
            {fill(dictionary.groupSummary, { idx: index + 1, count: group.files.length })}
          </span>
        </div>
      </td>
      <td className="col-format">—</td>
      <td className={`col-similarity ${similarityClass(smallest)}`.trim()}>{similarityText(smallest, 0)}</td>
      <td className="col-size">{anyMarked ? formatBytes(markedSizeOfGroup(group, context.marks)) : '—'}</td>
      <td className="col-resolution">—</td>
      <td className="col-time">—</td>
    </>
  );
}

function FileRow({
  dictionary,
  group,
  file,
  context,
  handlers,
}: {
  dictionary: Dictionary;
  group: DuplicateGroup;
  file: GroupFile;
  context: RowContext;
  handlers: RowHandlers;
}) {
  const keep = context.bestOf(group) === file.path;
  const marked = context.marks.has(file.path);
  const deletable = context.isDeletable(file.path);
  const badge = context.dual ? context.badgeOf(file.path) : null;
  const similarity = keep ? 1 : file.similarity;
  return (
    <>
      <td className="col-name">
        <div className="name-cell">
          <input
            type="checkbox"
            className="mark-box"
            checked={marked}
            disabled={!deletable}
            aria-label={dictionary.ctxCheck}
            onMouseDown={(event) => event.stopPropagation()}
            onClick={(event) => event.stopPropagation()}
            onChange={() => handlers.onToggleMark(file.path)}
          />
          <button
            type="button"
            className={`pin-button${keep ? ' pinned' : ''}`}
            aria-pressed={keep}
            title={dictionary.setAsReference}
            onMouseDown={(event) => event.stopPropagation()}
            onClick={(event) => {
              event.stopPropagation();
              handlers.onPin(group, file.path);
            }}
          >
            <Icon name={keep ? 'pin-solid' : 'pin'} />
          </button>
          <span className="file-name" title={file.path}>
            {baseName(file.path)}
          </span>
          {badge && (
            <span className={`badge badge-folder ${badge.className}`} title={badge.hint}>
              {badge.label}
            </span>
          )}
          {keep && <span className="badge badge-keep">{dictionary.badgeKeep}</span>}
          {marked && <span className="badge badge-del">{dictionary.badgeDel}</span>}
        </div>
      </td>
      <td className="col-format">{formatLabel(file.path)}</td>
      <td className={`col-similarity ${similarityClass(similarity)}`.trim()}>{similarityText(similarity, 1)}</td>
      <td className="col-size">{formatBytes(file.size)}</td>
      <td className="col-resolution">{file.resolution}</td>
      <td className="col-time">{durationText(file.duration)}</td>
    </>
  );
}

const Row = memo(function Row({
  dictionary,
  row,
  index,
  context,
  handlers,
  measure,
}: {
  dictionary: Dictionary;
  row: TableRow;
  index: number;
  context: RowContext;
  handlers: RowHandlers;
  measure: (element: HTMLTableRowElement | null) => void;
}) {
  if (row.kind === 'group') {
    const selected = row.group.id === context.selectedGroupId;
    return (
      <tr
        ref={measure}
        data-index={index}
        data-group-id={row.group.id}
        className={`group-row${selected ? ' selected-group-row' : ''}`}
        onClick={(event) => {
          event.stopPropagation();
          handlers.onGroupClick(row.group);
        }}
      >
        <GroupRow dictionary={dictionary} group={row.group} index={row.index} context={context} handlers={handlers} />
      </tr>
    );
  }
  const { group, file } = row;
  const classes = ['file-row'];
  if (file.path === context.focusedPath || context.selectedPaths.has(file.path)) classes.push('selected-file-row');
  if (context.marks.has(file.path)) classes.push('marked-delete');
  if (context.bestOf(group) === file.path) classes.push('keep-best');
  return (
    <tr
      ref={measure}
      data-index={index}
      data-path={file.path}
      className={classes.join(' ')}
      onMouseDown={(event) => handlers.onFileMouseDown(group, file, event)}
      onMouseEnter={() => handlers.onFileMouseEnter(group, file)}
      onClick={(event) => {
        event.stopPropagation();
        handlers.onFileClick(group, file, event);
      }}
      onDoubleClick={(event) => {
        event.stopPropagation();
        handlers.onFileDoubleClick(group, file);
      }}
      onContextMenu={(event) => {
        event.preventDefault();
        event.stopPropagation();
        handlers.onFileContextMenu(group, file, event);
      }}
    >
      <FileRow dictionary={dictionary} group={group} file={file} context={context} handlers={handlers} />
    </tr>
  );
});

export function ResultsTreeTable(props: ResultsTreeTableProps) {
  const { dictionary, rows, context, sort } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const head = useRef<HTMLTableSectionElement>(null);
  const [headHeight, setHeadHeight] = useState(kRowHeight);
  useLayoutEffect(() => {
    setHeadHeight(head.current?.getBoundingClientRect().height || kRowHeight);
  }, []);

  // Stable for one list of rows: the virtualiser lays every row out again when the key changes.
  const getItemKey = useCallback(
    (index: number) => {
      const row = rows[index];
      return row.kind === 'group' ? `g${row.group.id}` : `f${row.group.id}:${row.file.path}`;
    },
    [rows],
  );
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize,
    overscan: kOverscan,
    paddingEnd: headHeight,
    measureElement,
    getItemKey,
  });

  useEffect(() => {
    if (props.scrollTarget && props.scrollTarget.index >= 0 && props.scrollTarget.index < rows.length)
      virtualizer.scrollToIndex(props.scrollTarget.index, { align: 'auto' });
    // Only a new target scrolls.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.scrollTarget]);

  const handlers: RowHandlers = props;
  const items = virtualizer.getVirtualItems();
  const before = items.length > 0 ? items[0].start : 0;
  const after = items.length > 0 ? virtualizer.getTotalSize() - items[items.length - 1].end : 0;

  const headerKey = (event: KeyboardEvent, key: SortKey) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    props.onSort(key);
  };

  return (
    <div className="results-table-scroll" ref={scroller} data-testid="results-table" onClick={props.onEmptyClick}>
      <table className="results-table">
        <thead ref={head}>
          <tr>
            {kColumns.map(([key, label]) => (
              <th
                key={key}
                className={`col-${key}`}
                tabIndex={0}
                role="columnheader"
                aria-sort={sort.key === key ? (sort.dir === 'asc' ? 'ascending' : 'descending') : 'none'}
                onClick={(event) => {
                  event.stopPropagation();
                  props.onSort(key);
                }}
                onKeyDown={(event) => headerKey(event, key)}
              >
                {dictionary[label]}
                {sortIndicator(sort, key)}
                {key !== 'name' && (
                  <span className="col-sizer" aria-hidden="true">
                    <span>{`${dictionary[label]} ▼`}</span>
                    <span>{kFigureSamples[key]}</span>
                  </span>
                )}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {before > 0 && (
            <tr className="spacer-row" aria-hidden="true">
              <td colSpan={kColumns.length} style={{ height: before }} />
            </tr>
          )}
          {items.map((item) => (
            <Row
              key={item.key}
              dictionary={dictionary}
              row={rows[item.index]}
              index={item.index}
              context={context}
              handlers={handlers}
              measure={virtualizer.measureElement}
            />
          ))}
          {after > 0 && (
            <tr className="spacer-row" aria-hidden="true">
              <td colSpan={kColumns.length} style={{ height: after }} />
            </tr>
          )}
        </tbody>
      </table>
    </div>
  );
}
