// The groups shown and what the user did to them: marks, pins, the focused file, the rows
// selected together, and the keep-best choice each group's best file follows.
import { useMemo, useRef, useState } from 'react';
import type { DuplicateGroup } from '../bridge/contract';
import type { ResultsState } from '../scan/regroup';
import type { ScanMode } from '../scan/scanSettings';
import { deletablePaths } from './deletionSafety';
import {
  bestPathsOf,
  getBestFile,
  kKeepStrategies,
  loadKeepStrategy,
  saveKeepStrategy,
  type KeepStrategy,
} from './keepBest';
import { autoSelectAll, markedByKind, markedTotalSize, pinFile } from './marks';
import { deletablePredicate, kNoRoots, type ScanRoots } from './reference';

// The rows selected together, the last clicked path and the range anchor.
export interface Selection {
  paths: ReadonlySet<string>;
  lastClicked: string | null;
  anchor: string | null;
}

export const kNoSelection: Selection = { paths: new Set(), lastClicked: null, anchor: null };

export const kNoResults: ResultsState = {
  groups: [],
  marks: new Set(),
  pins: new Map(),
  selectedGroupId: null,
  focusedPath: null,
};

export function useResultsStore(mode: ScanMode) {
  const [results, setResults] = useState<ResultsState>(kNoResults);
  // Actions read the results of this moment, not of the render that made them.
  const resultsRef = useRef(results);
  resultsRef.current = results;
  const [allResolved, setAllResolved] = useState(false);
  // The roots of the scan whose groups are shown: what two-folder mode protects.
  const [roots, setRoots] = useState<ScanRoots>(kNoRoots);
  const [strategy, setStrategy] = useState<KeepStrategy>(loadKeepStrategy);
  const [selection, setSelection] = useState<Selection>(kNoSelection);
  const keepRef = useRef({ strategy, mode, roots });
  keepRef.current = { strategy, mode, roots };

  const groups = results.groups;
  // Keep-best files are found per group as rows show them, and for every group only when an
  // action needs them all: a large scan paints without choosing 30,000 files first.
  const bestOf = useMemo(() => {
    const context = { strategy, mode, roots, pins: results.pins };
    const found = new Map<number, string | null>();
    return (group: DuplicateGroup): string | null => {
      let path = found.get(group.id);
      if (path === undefined) {
        path = getBestFile(group, context)?.path ?? null;
        found.set(group.id, path);
      }
      return path;
    };
  }, [strategy, mode, roots, results.pins]);
  const allBest = () => bestPathsOf(groups, { strategy, mode, roots, pins: results.pins });
  const canDelete = useMemo(() => deletablePredicate(mode, roots), [mode, roots]);
  const markedSize = useMemo(() => markedTotalSize(groups, results.marks), [groups, results.marks]);
  const markedDeletable = useMemo(() => deletablePaths(results.marks, canDelete), [results.marks, canDelete]);
  const figures = useMemo(() => markedByKind(groups, results.marks), [groups, results.marks]);

  const changeStrategy = (value: string) => {
    const next = kKeepStrategies.includes(value as KeepStrategy) ? (value as KeepStrategy) : 'balanced';
    setStrategy(next);
    saveKeepStrategy(next);
  };

  const setMarks = (change: (marks: ReadonlySet<string>) => Set<string>) =>
    setResults((current) => ({ ...current, marks: change(current.marks) }));

  // Every group's copies marked but its best file, by the keep-best choice.
  const autoSelect = () => setMarks(() => autoSelectAll(groups, allBest(), canDelete));

  const focusFile = (group: DuplicateGroup, path: string | null) =>
    setResults((current) => ({ ...current, selectedGroupId: group.id, focusedPath: path }));

  const pin = (group: DuplicateGroup, path: string) =>
    setResults((current) => ({ ...current, ...pinFile(current.pins, current.marks, group, path, canDelete) }));

  // Results taken at once, in the same moment the page reads them next.
  const takeResults = (next: ResultsState) => {
    resultsRef.current = next;
    setResults(next);
  };

  return {
    results,
    resultsRef,
    setResults,
    takeResults,
    groups,
    allResolved,
    setAllResolved,
    roots,
    setRoots,
    strategy,
    changeStrategy,
    keepRef,
    selection,
    setSelection,
    bestOf,
    allBest,
    canDelete,
    markedSize,
    markedDeletable,
    figures,
    setMarks,
    autoSelect,
    focusFile,
    pin,
  };
}

export type ResultsStore = ReturnType<typeof useResultsStore>;
