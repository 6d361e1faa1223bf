// The application's root: owns the interface state, runs the scan flow and draws the header,
// the sidebar, the results and the overlays.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { AppearanceControl } from './appearance/AppearanceControl';
import { useScale } from './appearance/useScale';
import { bridge, invoke, listen, type Unlisten } from './bridge/bridge';
import type { DuplicateGroup, FileOpResult, GroupFile, ScanProgress } from './bridge/contract';
import { ConfirmDialog, type ConfirmRequest, type ConfirmType, type DeleteAnswer } from './ConfirmDialog';
import { errorMessage, errorText } from './errors';
import { fill, kLanguageLabels, kLanguages, type LanguagePref } from './i18n/language';
import { fillCount } from './i18n/plural';
import { formatBytes } from './format';
import { Results } from './Results';
import { AnalyticsTab } from './results/AnalyticsTab';
import { ContextMenu } from './results/ContextMenu';
import {
  applyFileOpResult,
  checkDeletion,
  deletablePaths,
  failureSummary,
  sizeOfPaths,
} from './results/deletionSafety';
import {
  duplicateCount,
  filterGroups,
  loadSort,
  nextSort,
  saveSort,
  sortFiles,
  visibleFileOrder,
  visibleRange,
  type SortKey,
  type SortState,
  type TypeFilter,
} from './results/groupsView';
import { HelpOverlay } from './results/HelpOverlay';
import {
  bestPathsOf,
  getBestFile,
  kKeepStrategies,
  kStrategyLabelKeys,
  loadKeepStrategy,
  saveKeepStrategy,
  type KeepStrategy,
} from './results/keepBest';
import {
  autoSelectAll,
  autoSelectCurrentGroup,
  kDistributionKinds,
  markedByKind,
  markedTotalSize,
  markFile,
  pinFile,
  toggleMark,
  toggleMarks,
} from './results/marks';
import { deletablePredicate, folderBadge, kNoRoots, scanRootsOf, type ScanRoots } from './results/reference';
import type { RowContext, TableRow } from './results/ResultsTreeTable';
import { keepPresentPaths, regroupResults } from './results/selection';
import { applyDrop, appendExtras, firstOverlap, folderList } from './scan/folders';
import { ProgressPainter, scannedCountOf } from './scan/progress';
import type { ResultsState } from './scan/regroup';
import { ProgressBox, ScanPanel, type FolderSide } from './scan/ScanPanel';
import {
  kPresetThresholds,
  loadScanSettings,
  saveScanChoices,
  saveScannedFolders,
  type FolderSet,
  type ScanKinds,
  type ScanMode,
  type SimilarityPreset,
} from './scan/scanSettings';
import { readSetting, writeSetting } from './settings';
import { showToast } from './toast';
import { checkForUpdate } from './update';
import { useLanguage } from './useLanguage';
import { frontendLog } from './log';
import { runProbeScan } from './results/probeScan';
import { isTextField, isPressable } from './focusTargets';
import { CompareModal, type CompareKeys, type DeletionMode } from './compare/CompareModal';
import { MediaRegistryProvider } from './compare/mediaRegistry';
import { InspectorPane } from './inspector/InspectorPane';
import { previewFilesOf } from './inspector/previewFiles';
import { Icon } from './icons/Icon';

const kReclusterDelayMs = 250;
const kElapsedTickMs = 200;

type SidebarTab = 'scan' | 'analytics';
// The sidebar's tabs and the keys of their labels.
const kTabs: [SidebarTab, string][] = [
  ['scan', 'tabScan'],
  ['analytics', 'tabAnalytics'],
];

interface Snapshot {
  results: ResultsState;
  scanDone: boolean;
  scannedFilesCount: number | null;
  tab: SidebarTab;
  allResolved: boolean;
  roots: ScanRoots;
}

// The rows selected together, the last clicked path and the range anchor.
interface Selection {
  paths: ReadonlySet<string>;
  lastClicked: string | null;
  anchor: string | null;
}

const kNoSelection: Selection = { paths: new Set(), lastClicked: null, anchor: null };

interface MenuAt {
  x: number;
  y: number;
  group: DuplicateGroup;
  file: GroupFile;
}

// The table's rows and the visible file order.
interface TableModel {
  rows: TableRow[];
  order: GroupFile[];
}

// The number the table shows for a group: its place among the filtered groups, or among all
// groups when the filters hide it.
function tableNumberOf(processed: DuplicateGroup[], groups: DuplicateGroup[], group: DuplicateGroup): number {
  const shown = processed.findIndex((entry) => entry.id === group.id);
  return (shown >= 0 ? shown : groups.findIndex((entry) => entry.id === group.id)) + 1;
}

function buildTable(processed: DuplicateGroup[], expanded: ReadonlySet<number>, sort: SortState): TableModel {
  const rows: TableRow[] = [];
  processed.forEach((group, index) => {
    rows.push({ kind: 'group', group, index });
    if (!expanded.has(group.id)) return;
    for (const file of sortFiles(group.files, sort)) rows.push({ kind: 'file', group, file });
  });
  return { rows, order: visibleFileOrder(processed, expanded, sort) };
}

// Where each path is in the rows and in the visible order: built at the first key move over a
// table, not with every table, so a large scan paints sooner.
interface TableIndex {
  rowOf: Map<string, number>;
  orderOf: Map<string, number>;
}

const tableIndexes = new WeakMap<TableModel, TableIndex>();

function indexOf(table: TableModel): TableIndex {
  let index = tableIndexes.get(table);
  if (index === undefined) {
    const rowOf = new Map<string, number>();
    table.rows.forEach((row, at) => {
      if (row.kind === 'file') rowOf.set(row.file.path, at);
    });
    const orderOf = new Map<string, number>();
    table.order.forEach((file, at) => orderOf.set(file.path, at));
    index = { rowOf, orderOf };
    tableIndexes.set(table, index);
  }
  return index;
}

const kNoResults: ResultsState = {
  groups: [],
  marks: new Set(),
  pins: new Map(),
  selectedGroupId: null,
  focusedPath: null,
};

export function App() {
  const { pref, setPref, code, dictionary } = useLanguage();
  const scale = useScale();
  const dict = useRef(dictionary);
  dict.current = dictionary;

  const [initial] = useState(loadScanSettings);
  const [mode, setMode] = useState<ScanMode>(initial.mode);
  const [preset, setPreset] = useState<SimilarityPreset>(initial.preset);
  const [threshold, setThreshold] = useState(initial.threshold);
  const [kinds, setKinds] = useState<ScanKinds>(initial.kinds);
  const [folders, setFolders] = useState<FolderSet>(initial.folders);
  const foldersRef = useRef(folders);
  foldersRef.current = folders;

  const [scanning, setScanning] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [progress, setProgress] = useState<ScanProgress | null>(null);
  const [startedAt, setStartedAt] = useState(0);
  const [elapsed, setElapsed] = useState(0);
  const [lastDuration, setLastDuration] = useState(0);
  const [scanDone, setScanDone] = useState(false);
  const [scannedFilesCount, setScannedFilesCount] = useState<number | null>(null);
  const [reclusterInFlight, setReclusterInFlight] = useState(false);
  const [results, setResults] = useState<ResultsState>(kNoResults);
  const resultsRef = useRef(results);
  resultsRef.current = results;
  const [tab, setTab] = useState<SidebarTab>('scan');
  const [allResolved, setAllResolved] = useState(false);
  const [confirmRequest, setConfirmRequest] = useState<ConfirmRequest | null>(null);
  const confirmRef = useRef(confirmRequest);
  confirmRef.current = confirmRequest;

  // The roots of the scan whose groups are shown: what two-folder mode protects.
  const [roots, setRoots] = useState<ScanRoots>(kNoRoots);
  const [strategy, setStrategy] = useState<KeepStrategy>(loadKeepStrategy);
  const [sort, setSort] = useState<SortState>(loadSort);
  const [search, setSearch] = useState('');
  const [typeFilter, setTypeFilter] = useState<TypeFilter>('all');
  // Groups collapsed since the groups last changed; every group starts expanded.
  const [collapsed, setCollapsed] = useState<{ groups: DuplicateGroup[]; ids: ReadonlySet<number> }>({
    groups: [],
    ids: new Set(),
  });
  const [selection, setSelection] = useState<Selection>(kNoSelection);
  const [menu, setMenu] = useState<MenuAt | null>(null);
  const [helpOpen, setHelpOpen] = useState(false);
  const [appearanceOpen, setAppearanceOpen] = useState(false);
  const [sidebarCollapsed, setSidebarCollapsed] = useState(() => readSetting('nx_sidebar_collapsed') === '1');
  const [compareOpen, setCompareOpen] = useState(false);
  const compareKeys = useRef<CompareKeys | null>(null);
  // The compare view's volume per path; a path never set plays at half volume.
  const [volumes, setVolumes] = useState<ReadonlyMap<string, number>>(new Map());
  const [fileOpPending, setFileOpPending] = useState(false);
  const fileOpRef = useRef(false);
  const [scrollTarget, setScrollTarget] = useState<{ index: number } | null>(null);
  const searchBox = useRef<HTMLInputElement>(null);
  const drag = useRef({ active: false, moved: false, endingClick: false });

  const scanningRef = useRef(false);
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const reclusterTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const reclusterCounter = useRef(0);
  const guardedChain = useRef<Promise<void>>(Promise.resolve());

  const showError = useCallback((error: unknown) => {
    showToast('error', fill(dict.current.errPrefix, { err: errorMessage(error, dict.current) }));
  }, []);

  const askConfirm = useCallback(
    (message: string, type: ConfirmType, count?: number) =>
      new Promise<boolean | DeleteAnswer>((resolve) => {
        setConfirmRequest({
          message,
          type,
          count,
          answer: (value) => {
            setConfirmRequest(null);
            resolve(value);
          },
        });
      }),
    [],
  );

  useEffect(() => {
    saveScanChoices(mode, preset, threshold, kinds);
  }, [mode, preset, threshold, kinds]);

  // The debug probe scan, when the native side names folders for it; nothing of it is shown.
  useEffect(() => {
    const gone = new AbortController();
    const leave = () => gone.abort();
    window.addEventListener('pagehide', leave);
    void runProbeScan({ invoke: bridge().invoke, log: (line) => frontendLog(line), signal: gone.signal });
    return () => {
      window.removeEventListener('pagehide', leave);
      gone.abort();
    };
  }, []);

  useEffect(() => {
    void checkForUpdate((version) => showToast('info', fill(dict.current.updateAvailable, { v: version })));
  }, []);

  useEffect(() => {
    if (!scanning) return undefined;
    const timer = setInterval(() => setElapsed((Date.now() - startedAt) / 1000), kElapsedTickMs);
    return () => clearInterval(timer);
  }, [scanning, startedAt]);

  // Dual-mode changes go one after another, each on the folders of its own moment, and are
  // taken only when no two folders overlap.
  const guardedChange = useCallback(
    (change: (current: FolderSet) => FolderSet) => {
      const step = guardedChain.current.then(async () => {
        const next = change(foldersRef.current);
        const list = folderList(next);
        try {
          const canonical = await invoke('canonical_paths', { paths: list });
          const overlap = firstOverlap(canonical);
          if (overlap !== null) {
            showToast('error', fill(dict.current.errFolderOverlap, { a: list[overlap[0]], b: list[overlap[1]] }));
            return;
          }
          foldersRef.current = next;
          setFolders(next);
        } catch (error) {
          showError(error);
        }
      });
      guardedChain.current = step;
      return step;
    },
    [showError],
  );

  const changeFolders = useCallback(
    (change: (current: FolderSet) => FolderSet) => {
      if (modeRef.current === 'dual') return guardedChange(change);
      const next = change(foldersRef.current);
      foldersRef.current = next;
      setFolders(next);
      return Promise.resolve();
    },
    [guardedChange],
  );

  useEffect(() => {
    let unlisten: Unlisten | null = null;
    let gone = false;
    void listen('drag-drop', (event) => {
      const paths = event.payload.paths;
      if (scanningRef.current || !Array.isArray(paths) || paths.length === 0) return;
      void changeFolders((current) => applyDrop(modeRef.current, current, paths));
    }).then((stop) => {
      if (gone) stop();
      else unlisten = stop;
    });
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [changeFolders]);

  const recluster = useCallback(async (value: number) => {
    const request = ++reclusterCounter.current;
    setReclusterInFlight(true);
    try {
      const groups = await invoke('recluster', { threshold: value / 100 });
      if (request !== reclusterCounter.current) return;
      const next = regroupResults(resultsRef.current, groups, keepRef.current);
      resultsRef.current = next;
      setResults(next);
      setSelection((current) => ({ ...current, paths: keepPresentPaths(current.paths, groups) }));
    } catch {
      // A failed regroup leaves the groups as they are.
    } finally {
      if (request === reclusterCounter.current) setReclusterInFlight(false);
    }
  }, []);

  const thresholdRef = useRef(threshold);
  const scanDoneRef = useRef(scanDone);
  scanDoneRef.current = scanDone;
  const changeThreshold = useCallback(
    (value: number) => {
      if (thresholdRef.current === value) return;
      thresholdRef.current = value;
      setThreshold(value);
      if (!scanDoneRef.current) return;
      if (reclusterTimer.current !== null) clearTimeout(reclusterTimer.current);
      reclusterTimer.current = setTimeout(() => {
        reclusterTimer.current = null;
        void recluster(value);
      }, kReclusterDelayMs);
    },
    [recluster],
  );

  const choosePreset = (value: SimilarityPreset) => {
    setPreset(value);
    if (value !== 'custom') changeThreshold(kPresetThresholds[value]);
  };

  const pickFolder = async (side: FolderSide) => {
    try {
      if (modeRef.current === 'single') {
        const picked = await invoke('select_folders', {});
        if (!Array.isArray(picked) || picked.length === 0) return;
        void changeFolders((current) => ({ ...current, a: picked[0], extra: picked.slice(1) }));
      } else {
        const picked = await invoke('select_folder', {});
        if (typeof picked !== 'string' || picked === '') return;
        void changeFolders((current) => (side === 'a' ? { ...current, a: picked } : { ...current, b: picked }));
      }
    } catch (error) {
      showError(error);
    }
  };

  const addFolders = async (side: FolderSide) => {
    try {
      const picked = await invoke('select_folders', {});
      if (!Array.isArray(picked) || picked.length === 0) return;
      if (modeRef.current === 'single') {
        void changeFolders((current) => ({ ...current, extra: appendExtras(current.a, current.extra, picked) }));
      } else {
        void changeFolders((current) =>
          side === 'a'
            ? { ...current, aExtra: [...current.aExtra, ...picked] }
            : { ...current, bExtra: [...current.bExtra, ...picked] },
        );
      }
    } catch (error) {
      showError(error);
    }
  };

  const typeFolder = (side: FolderSide, value: string) => {
    const next = side === 'a' ? { ...foldersRef.current, a: value } : { ...foldersRef.current, b: value };
    foldersRef.current = next;
    setFolders(next);
  };

  const removeExtra = (side: FolderSide, path: string) => {
    const current = foldersRef.current;
    const next =
      side === 'b'
        ? { ...current, bExtra: current.bExtra.filter((entry) => entry !== path) }
        : modeRef.current === 'single'
          ? { ...current, extra: current.extra.filter((entry) => entry !== path) }
          : { ...current, aExtra: current.aExtra.filter((entry) => entry !== path) };
    foldersRef.current = next;
    setFolders(next);
  };

  const startScan = async () => {
    const set = foldersRef.current;
    if (set.a === '') {
      showToast('error', dict.current.errNoDirectory);
      return;
    }
    if (mode === 'dual' && set.b === '') {
      showToast('error', dict.current.errNoSecondDirectory);
      return;
    }
    const snapshot: Snapshot = { results: resultsRef.current, scanDone, scannedFilesCount, tab, allResolved, roots };
    scanningRef.current = true;
    setScanning(true);
    setAllResolved(false);
    const started = Date.now();
    setStartedAt(started);
    setElapsed(0);
    setScanDone(false);
    setScannedFilesCount(null);
    setProgress({ current: 0, total: 100, messageKind: 'indexing', path: null });
    setResults(kNoResults);
    setTab('scan');

    const painter = new ProgressPainter((shown) => {
      setProgress(shown);
      setScannedFilesCount((previous) => scannedCountOf(shown, previous));
    });
    let unlisten: Unlisten | null = null;
    try {
      // Listening first: no early event of the scan is lost.
      unlisten = await listen('scan-progress', (event) => painter.push(event.payload));
      const callStart = performance.now();
      const groups = await invoke('start_scan', {
        pathA: set.a,
        pathB: mode === 'dual' ? set.b : null,
        extraPaths: mode === 'dual' ? set.bExtra : set.extra,
        refPaths: mode === 'dual' ? set.aExtra : null,
        scanPhotos: kinds.photos,
        scanVideos: kinds.videos,
        scanAudio: kinds.audio,
        scanDocs: kinds.docs,
        scanOthers: kinds.others,
        threshold: threshold / 100,
      });
      // The count the scan ended with, even when its last event was still held back.
      painter.flush();
      setLastDuration((performance.now() - callStart) / 1000);
      setScanDone(true);
      saveScannedFolders(set);
      const scanned = scanRootsOf(set);
      setRoots(scanned);
      setSelection(kNoSelection);
      if (groups.length > 0) {
        const best = getBestFile(groups[0], { strategy, mode, roots: scanned, pins: new Map() });
        setResults({
          groups,
          marks: new Set(),
          pins: new Map(),
          selectedGroupId: groups[0].id,
          focusedPath: best?.path ?? null,
        });
        setTab('analytics');
      } else {
        setResults({ ...kNoResults, groups });
      }
    } catch (error) {
      const text = errorMessage(error, dict.current);
      if (!text.includes('SCAN_CANCELLED')) showToast('error', fill(dict.current.scanFailed, { err: text }));
      setResults(snapshot.results);
      setScanDone(snapshot.scanDone);
      setScannedFilesCount(snapshot.scannedFilesCount);
      setTab(snapshot.tab);
      setAllResolved(snapshot.allResolved);
      setRoots(snapshot.roots);
    } finally {
      unlisten?.();
      painter.stop();
      setProgress(null);
      scanningRef.current = false;
      setScanning(false);
      setCancelling(false);
    }
  };

  const cancelScan = () => {
    setCancelling(true);
    invoke('cancel_scan', {}).catch(() => {});
  };

  const clearCache = async () => {
    const yes = await askConfirm(dict.current.confirmClearCache, 'confirm');
    if (yes !== true) return;
    try {
      await invoke('clear_cache', {});
      showToast('success', dict.current.cacheCleared);
    } catch (error) {
      showError(error);
    }
  };

  // ---- Results: derived figures ----
  const groups = results.groups;
  const keepRef = useRef({ strategy, mode, roots });
  keepRef.current = { strategy, mode, roots };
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
  const processed = useMemo(() => filterGroups(groups, search, typeFilter), [groups, search, typeFilter]);
  const expanded = useMemo(() => {
    const ids = collapsed.groups === groups ? collapsed.ids : new Set<number>();
    return new Set(groups.filter((group) => !ids.has(group.id)).map((group) => group.id));
  }, [groups, collapsed]);
  const table = useMemo(() => buildTable(processed, expanded, sort), [processed, expanded, sort]);
  const markedSize = useMemo(() => markedTotalSize(groups, results.marks), [groups, results.marks]);
  const markedDeletable = useMemo(() => deletablePaths(results.marks, canDelete), [results.marks, canDelete]);

  const setCollapsedIds = (change: (ids: Set<number>) => void) =>
    setCollapsed((current) => {
      const ids = new Set(current.groups === groups ? current.ids : []);
      change(ids);
      return { groups, ids };
    });

  const changeSort = (key: SortKey) => {
    const next = nextSort(sort, key);
    setSort(next);
    saveSort(next);
  };

  const changeStrategy = (value: string) => {
    const next = kKeepStrategies.includes(value as KeepStrategy) ? (value as KeepStrategy) : 'balanced';
    setStrategy(next);
    saveKeepStrategy(next);
  };

  const toggleSidebar = useCallback(() => {
    setSidebarCollapsed((current) => {
      writeSetting('nx_sidebar_collapsed', current ? '0' : '1');
      return !current;
    });
  }, []);

  const setMarks = (change: (marks: ReadonlySet<string>) => Set<string>) =>
    setResults((current) => ({ ...current, marks: change(current.marks) }));

  const focusFile = (group: DuplicateGroup, path: string | null) =>
    setResults((current) => ({ ...current, selectedGroupId: group.id, focusedPath: path }));

  // ---- Mouse ----
  const selectRange = (from: string, to: string): string[] | null => visibleRange(table.order, from, to);

  const onGroupClick = (group: DuplicateGroup) => {
    const keep = bestOf(group) ?? group.files[0]?.path ?? null;
    focusFile(group, keep);
    setSelection((current) => ({
      ...current,
      paths: new Set(group.files.map((file) => file.path)),
      lastClicked: keep,
    }));
  };

  const onFileMouseDown = (group: DuplicateGroup, file: GroupFile, event: MouseEvent) => {
    if (event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey || event.altKey) return;
    focusFile(group, file.path);
    setSelection({ paths: new Set([file.path]), lastClicked: file.path, anchor: file.path });
    drag.current.active = true;
    drag.current.moved = false;
  };

  const onFileMouseEnter = (group: DuplicateGroup, file: GroupFile) => {
    if (!drag.current.active) return;
    const anchor = selection.anchor;
    if (anchor === null || anchor === file.path) return;
    const range = selectRange(anchor, file.path);
    if (range === null) return;
    drag.current.moved = true;
    focusFile(group, file.path);
    setSelection((current) => ({ ...current, paths: new Set(range) }));
  };

  const onFileClick = (group: DuplicateGroup, file: GroupFile, event: MouseEvent) => {
    if (drag.current.endingClick) return;
    focusFile(group, file.path);
    if (event.ctrlKey || event.metaKey) {
      setSelection((current) => {
        const paths = new Set(current.paths);
        if (paths.has(file.path)) paths.delete(file.path);
        else paths.add(file.path);
        return { ...current, paths, lastClicked: file.path };
      });
      return;
    }
    if (event.shiftKey && selection.lastClicked !== null) {
      const range = selectRange(selection.lastClicked, file.path);
      if (range !== null) {
        setSelection((current) => ({ ...current, paths: new Set(range) }));
        return;
      }
    }
    setSelection((current) => ({ ...current, paths: new Set([file.path]), lastClicked: file.path }));
  };

  const onFileDoubleClick = (group: DuplicateGroup, file: GroupFile) => {
    focusFile(group, file.path);
    setMarks((marks) => toggleMark(marks, file.path, canDelete));
  };

  const onFileContextMenu = (group: DuplicateGroup, file: GroupFile, event: MouseEvent) => {
    focusFile(group, file.path);
    if (!selection.paths.has(file.path)) setSelection((current) => ({ ...current, paths: new Set([file.path]) }));
    setMenu({ x: event.clientX, y: event.clientY, group, file });
  };

  const onEmptyClick = () => {
    if (drag.current.endingClick) return;
    setResults((current) => ({ ...current, selectedGroupId: null, focusedPath: null }));
    setSelection((current) => ({ ...current, paths: new Set() }));
  };

  const pin = (group: DuplicateGroup, path: string) =>
    setResults((current) => ({ ...current, ...pinFile(current.pins, current.marks, group, path, canDelete) }));

  useEffect(() => {
    // The click that ends a drag that moved (on the row, or on the parent of two rows) is the
    // drag's own: it comes right after the release, before any timer.
    const release = () => {
      const state = drag.current;
      state.active = false;
      if (!state.moved) return;
      state.moved = false;
      state.endingClick = true;
      setTimeout(() => {
        state.endingClick = false;
      }, 0);
    };
    window.addEventListener('mouseup', release);
    return () => window.removeEventListener('mouseup', release);
  }, []);

  // ---- File operations ----
  const applyOutcome = (result: FileOpResult) => {
    const outcome = applyFileOpResult(resultsRef.current, result.processed, keepRef.current);
    if (outcome === null) return;
    resultsRef.current = outcome.results;
    setResults(outcome.results);
    setAllResolved(outcome.allResolved);
    setSelection(kNoSelection);
  };

  // One file action at a time: the native side runs one batch, and the page starts no second one.
  const runFileAction = async (body: () => Promise<void>) => {
    if (fileOpRef.current) return;
    fileOpRef.current = true;
    setFileOpPending(true);
    try {
      await body();
    } finally {
      fileOpRef.current = false;
      setFileOpPending(false);
    }
  };

  // The safety check of a deletion: its confirmation, or none after showing the refusal.
  const checkedDeletion = (paths: string[], permanent: boolean) => {
    const check = checkDeletion(
      permanent ? 'permanent' : 'delete',
      paths,
      resultsRef.current.groups,
      scannedFilesCount,
      dict.current,
    );
    if (check.ok) return check;
    showToast('error', check.error);
    return null;
  };

  // How many files went and the space they held, as the groups knew them.
  const processedText = (processed: readonly string[]) =>
    fillCount(dict.current, 'filesAndSize', processed.length, {
      size: formatBytes(sizeOfPaths(processed, resultsRef.current.groups)),
    });

  // The deletion command and its result; true when nothing failed. `announce` shows the success
  // of a move to the Trash with how many files went and how much space they held.
  const sendDeletion = async (paths: string[], permanent: boolean, announce = false): Promise<boolean> => {
    try {
      const result = await invoke(permanent ? 'delete_files_permanent' : 'delete_files', { files: paths });
      const gone = processedText(result.processed);
      applyOutcome(result);
      if (result.failed.length === 0) {
        if (announce && !permanent) showToast('success', `${dict.current.trashDone} (${gone})`);
        return true;
      }
      showToast('error', fill(dict.current.errDeleteFailed, { err: failureSummary(result.failed) }));
    } catch (error) {
      showToast('error', fill(dict.current.errDeleteFailed, { err: errorMessage(error, dict.current) }));
    }
    return false;
  };

  const deleteMarked = (permanentOnly: boolean) =>
    runFileAction(async () => {
      const paths = deletablePaths(resultsRef.current.marks, canDelete);
      if (paths.length === 0) return;
      const check = checkedDeletion(paths, permanentOnly);
      if (check === null) return;
      const count = check.requiredCount ?? undefined;
      let permanent: boolean;
      if (permanentOnly) {
        if ((await askConfirm(check.message, 'confirm', count)) !== true) return;
        permanent = true;
      } else {
        const answer = await askConfirm(check.message, 'delete', count);
        if (answer !== 'trash' && answer !== 'permanent') return;
        permanent = answer === 'permanent';
      }
      await sendDeletion(paths, permanent, true);
    });

  // The compare view's Apply: the current group's marks only, by the view's mode; the view
  // closes when nothing failed.
  const applyCompare = (deletion: DeletionMode) =>
    runFileAction(async () => {
      const group = resultsRef.current.groups.find((entry) => entry.id === resultsRef.current.selectedGroupId);
      if (group === undefined) return;
      const marks = resultsRef.current.marks;
      const paths = group.files.map((file) => file.path).filter((path) => marks.has(path) && canDelete(path));
      if (paths.length === 0) return;
      const permanent = deletion === 'permanent';
      const check = checkedDeletion(paths, permanent);
      if (check === null) return;
      // Only a permanent deletion asks for the count: a move to the Trash can be undone.
      const count = permanent ? (check.requiredCount ?? undefined) : undefined;
      if ((await askConfirm(check.message, 'confirm', count)) !== true) return;
      if (await sendDeletion(paths, permanent)) setCompareOpen(false);
    });

  const openCompare = () => {
    if (resultsRef.current.groups.some((group) => group.id === resultsRef.current.selectedGroupId))
      setCompareOpen(true);
  };

  const moveMarked = () =>
    runFileAction(async () => {
      const paths = deletablePaths(resultsRef.current.marks, canDelete);
      if (paths.length === 0) return;
      try {
        const destDir = await invoke('select_folder', {});
        if (typeof destDir !== 'string' || destDir === '') return;
        const result = await invoke('move_files', { files: paths, destDir });
        applyOutcome(result);
        if (result.failed.length > 0)
          showToast('error', fill(dict.current.errMoveFailed, { err: failureSummary(result.failed) }));
      } catch (error) {
        showToast('error', fill(dict.current.errMoveFailed, { err: errorMessage(error, dict.current) }));
      }
    });

  const reveal = async (path: string) => {
    try {
      await invoke('show_in_folder', { path });
    } catch (error) {
      // The reveal's failure is shown as the native side gave it.
      showToast('error', fill(dict.current.revealFailed, { err: errorText(error) }));
    }
  };

  // ---- Keyboard: one handler for the window, the first rule that applies wins ----
  const moveFocus = (step: 1 | -1, extend: boolean) => {
    const { order, rows } = table;
    const { orderOf, rowOf } = indexOf(table);
    if (order.length === 0) return;
    const last = order.length - 1;
    const at = results.focusedPath === null ? undefined : orderOf.get(results.focusedPath);
    let target: number;
    if (at !== undefined) target = Math.min(last, Math.max(0, at + step));
    else {
      // The first visible file of a group after the current one.
      const current = processed.findIndex((group) => group.id === results.selectedGroupId);
      let later = -1;
      for (let i = current + 1; i < processed.length && later < 0; i += 1) {
        const first = processed[i].files.map((file) => orderOf.get(file.path)).filter((index) => index !== undefined);
        if (first.length > 0) later = Math.min(...first);
      }
      if (step > 0) target = later >= 0 ? later : last;
      else target = later < 0 ? last : Math.max(0, later - 1);
    }
    const path = order[target].path;
    const row = rowOf.get(path);
    if (row !== undefined) focusFile(rows[row].group, path);
    setSelection((current) => {
      if (!extend) return { paths: new Set([path]), lastClicked: path, anchor: path };
      const anchor = current.anchor ?? order[Math.min(last, Math.max(0, target - step))].path;
      return { paths: new Set(visibleRange(order, anchor, path) ?? [path]), lastClicked: path, anchor };
    });
    if (row !== undefined) setScrollTarget({ index: row });
  };

  const onKey = (event: KeyboardEvent) => {
    const key = event.key;
    const mod = event.ctrlKey || event.metaKey;
    const stop = () => {
      event.preventDefault();
      event.stopPropagation();
    };
    if (menu !== null) {
      if (key === 'Escape') {
        stop();
        setMenu(null);
      }
      return;
    }
    if (key === 'F1') {
      stop();
      setHelpOpen((open) => !open);
      return;
    }
    const request = confirmRef.current;
    if (request !== null) {
      if (key === 'Escape') {
        stop();
        request.answer(request.type === 'delete' ? null : false);
      }
      return;
    }
    // The help and the appearance dialog lie above the compare view: Escape closes them first.
    if (key === 'Escape' && helpOpen) {
      stop();
      setHelpOpen(false);
      return;
    }
    if (key === 'Escape' && appearanceOpen) {
      stop();
      setAppearanceOpen(false);
      return;
    }
    if (helpOpen || appearanceOpen) return;
    if (compareOpen) {
      if (key === 'Escape') setCompareOpen(false);
      else if (key === 'ArrowLeft' || key === 'ArrowRight') compareKeys.current?.page(key === 'ArrowLeft' ? -1 : 1);
      else if (key === ' ' && !isPressable(document.activeElement)) compareKeys.current?.togglePlaying();
      else return;
      stop();
      return;
    }
    if (isTextField(document.activeElement)) return;
    if (key === 'ArrowDown' || key === 'ArrowUp') {
      stop();
      moveFocus(key === 'ArrowDown' ? 1 : -1, event.shiftKey);
      return;
    }
    if (key === 'ArrowLeft' || key === 'ArrowRight') {
      const id = results.selectedGroupId;
      if (id === null) return;
      stop();
      const open = expanded.has(id);
      if (key === 'ArrowLeft' && open) setCollapsedIds((ids) => ids.add(id));
      if (key === 'ArrowRight' && !open) setCollapsedIds((ids) => ids.delete(id));
      return;
    }
    if (key === 'Escape') {
      stop();
      setResults((current) => ({ ...current, focusedPath: null }));
      setSelection((current) => ({ ...current, paths: new Set() }));
      return;
    }
    if (mod) {
      const letter = key.toLowerCase();
      if (letter === 'a') {
        stop();
        if (event.shiftKey) setMarks(() => autoSelectAll(groups, allBest(), canDelete));
        else setSelection((current) => ({ ...current, paths: new Set(table.order.map((file) => file.path)) }));
      } else if (letter === 'd') {
        stop();
        setMarks(() => new Set());
      } else if (letter === 'f') {
        stop();
        searchBox.current?.focus();
        searchBox.current?.select();
      } else if (letter === 'o') {
        stop();
        void moveMarked();
      } else if (letter === 'b') {
        stop();
        toggleSidebar();
      } else if (letter === 'p') {
        stop();
        openCompare();
      }
      return;
    }
    if (key === 'Backspace' || key === 'Delete') {
      stop();
      void deleteMarked(event.shiftKey);
      return;
    }
    if ((key === ' ' || key === 'Enter') && !isPressable(document.activeElement)) {
      stop();
      const paths =
        selection.paths.size > 0 ? selection.paths : results.focusedPath !== null ? [results.focusedPath] : [];
      setMarks((marks) => toggleMarks(marks, groups, paths, canDelete));
    }
  };
  const onKeyRef = useRef(onKey);
  onKeyRef.current = onKey;
  useEffect(() => {
    // Capture: the handler sees keys before the dialogs' own handlers stop them.
    const handler = (event: KeyboardEvent) => onKeyRef.current(event);
    window.addEventListener('keydown', handler, true);
    return () => window.removeEventListener('keydown', handler, true);
  }, []);

  const context: RowContext = {
    expanded,
    selectedGroupId: results.selectedGroupId,
    focusedPath: results.focusedPath,
    selectedPaths: selection.paths,
    marks: results.marks,
    bestOf,
    dual: mode === 'dual',
    isDeletable: canDelete,
    badgeOf: (path) => folderBadge(path, roots, { ref: dictionary.badgeRef, inbox: dictionary.badgeInbox }),
  };

  const closeMenu = useCallback(() => setMenu(null), []);
  const previewFiles = useMemo(
    () => previewFilesOf(groups, selection.paths, results.focusedPath),
    [groups, selection.paths, results.focusedPath],
  );
  const focusAlone = (path: string) => {
    const group = groups.find((entry) => entry.files.some((file) => file.path === path));
    if (group === undefined) return;
    focusFile(group, path);
    setSelection({ paths: new Set([path]), lastClicked: path, anchor: path });
  };
  const groupIndex = groups.findIndex((group) => group.id === results.selectedGroupId);
  const currentGroup = groupIndex >= 0 ? groups[groupIndex] : null;
  const shownCompare = compareOpen && currentGroup !== null;
  const figures = useMemo(() => markedByKind(groups, results.marks), [groups, results.marks]);
  const duplicates = useMemo(() => duplicateCount(groups), [groups]);
  const analyticsDisabled = !scanning && groups.length === 0;
  const shownTab: SidebarTab = analyticsDisabled ? 'scan' : tab;
  const scanTime = scanning ? elapsed : lastDuration;
  const speed = scanning
    ? elapsed > 0 && progress
      ? progress.current / elapsed
      : 0
    : lastDuration > 0
      ? (scannedFilesCount ?? 0) / lastDuration
      : 0;

  const progressBox = (
    <ProgressBox
      dictionary={dictionary}
      progress={progress}
      elapsed={elapsed}
      cancelling={cancelling}
      onCancel={cancelScan}
    />
  );

  return (
    <MediaRegistryProvider>
      <div
        className={`app ${scale.className}`.trim()}
        style={scale.style}
        data-language={code}
        data-scanning={scanning}
      >
        <header className="app-header">
          <img className="logo" src="/logo.svg" alt="" width={28} height={28} />
          <h1 className="brand">
            <span className="brand-title">{dictionary.title}</span>
            <span className="brand-subtitle">{dictionary.subtitle}</span>
          </h1>
          <span className="tagline">{dictionary.tagline}</span>
          {!scanning && groups.length > 0 && (
            <div className="header-toolbar">
              <button
                type="button"
                className="btn btn-expand-all"
                onClick={() => setCollapsedIds((ids) => ids.clear())}
              >
                {dictionary.expandAll}
              </button>
              <button
                type="button"
                className="btn btn-collapse-all"
                onClick={() => setCollapsedIds((ids) => groups.forEach((group) => ids.add(group.id)))}
              >
                {dictionary.collapseAll}
              </button>
              <button type="button" className="btn btn-compare" disabled={currentGroup === null} onClick={openCompare}>
                {dictionary.compareSideBySide}
              </button>
            </div>
          )}
          <div className="header-actions">
            <label className="language-menu">
              <Icon name="globe" />
              <select
                aria-label={dictionary.language}
                value={pref}
                onChange={(event) => setPref(event.target.value as LanguagePref)}
              >
                <option value="system">{dictionary.languageSystem}</option>
                {kLanguages.map((language) => (
                  <option key={language} value={language}>
                    {kLanguageLabels[language]}
                  </option>
                ))}
              </select>
            </label>
            <AppearanceControl
              dictionary={dictionary}
              scale={scale}
              open={appearanceOpen}
              onOpenChange={setAppearanceOpen}
            />
            <button
              type="button"
              className="btn btn-help"
              data-testid="help-button"
              title={`${dictionary.help} (F1)`}
              onClick={() => setHelpOpen(true)}
            >
              ?
            </button>
          </div>
        </header>
        <div className="app-body">
          {!sidebarCollapsed && (
            <aside className="sidebar">
              <div className="tabs" role="tablist">
                {kTabs.map(([name, label]) => (
                  <button
                    key={name}
                    type="button"
                    role="tab"
                    data-tab={name}
                    aria-selected={shownTab === name}
                    disabled={name === 'analytics' && analyticsDisabled}
                    className={`tab${shownTab === name ? ' active' : ''}`}
                    onClick={() => setTab(name)}
                  >
                    {dictionary[label]}
                  </button>
                ))}
              </div>
              {shownTab === 'scan' ? (
                <ScanPanel
                  dictionary={dictionary}
                  mode={mode}
                  folders={folders}
                  preset={preset}
                  threshold={threshold}
                  kinds={kinds}
                  scanning={scanning}
                  cancelling={cancelling}
                  progress={progress}
                  elapsed={elapsed}
                  reclusterInFlight={reclusterInFlight}
                  onMode={setMode}
                  onTypeFolder={typeFolder}
                  onPickFolder={(side) => void pickFolder(side)}
                  onAddFolders={(side) => void addFolders(side)}
                  onRemoveExtra={removeExtra}
                  onPreset={choosePreset}
                  onSliderMove={() => setPreset('custom')}
                  onThreshold={changeThreshold}
                  onKinds={setKinds}
                  onStart={() => void startScan()}
                  onCancel={cancelScan}
                  onClearCache={() => void clearCache()}
                />
              ) : (
                <AnalyticsTab
                  dictionary={dictionary}
                  progressBox={scanning && progressBox}
                  typeFilter={typeFilter}
                  onTypeFilter={setTypeFilter}
                  strategies={kKeepStrategies.map((value) => [value, dictionary[kStrategyLabelKeys[value]]])}
                  strategy={strategy}
                  onStrategy={changeStrategy}
                  onAutoSelect={() => setMarks(() => autoSelectAll(groups, allBest(), canDelete))}
                  scanTime={scanTime}
                  totalFiles={
                    scanning && progress ? `${progress.current} / ${progress.total}` : String(scannedFilesCount ?? 0)
                  }
                  speed={speed}
                  duplicates={duplicates}
                  markedSize={markedSize}
                  markedCount={results.marks.size}
                  deleteDisabled={fileOpPending || markedDeletable.length === 0}
                  onDelete={() => void deleteMarked(false)}
                  shares={kDistributionKinds.map((kind) => ({ kind, ...figures[kind] }))}
                />
              )}
            </aside>
          )}
          <main className="results-area" data-file-op-pending={fileOpPending}>
            <Results
              dictionary={dictionary}
              totalGroups={groups.length}
              processedGroups={processed.length}
              rows={table.rows}
              context={context}
              sort={sort}
              onSort={changeSort}
              onEmptyClick={onEmptyClick}
              scrollTarget={scrollTarget}
              scanDone={scanDone}
              scanning={scanning}
              allResolved={allResolved}
              scannedFilesCount={scannedFilesCount}
              threshold={threshold}
              search={search}
              searchBox={searchBox}
              onSearch={setSearch}
              onResetFilters={() => {
                setSearch('');
                setTypeFilter('all');
              }}
              sidebarCollapsed={sidebarCollapsed}
              onToggleSidebar={toggleSidebar}
              onGroupClick={onGroupClick}
              onToggleExpand={(id) => setCollapsedIds((ids) => (ids.has(id) ? ids.delete(id) : ids.add(id)))}
              onFileMouseDown={onFileMouseDown}
              onFileMouseEnter={onFileMouseEnter}
              onFileClick={onFileClick}
              onFileDoubleClick={onFileDoubleClick}
              onFileContextMenu={onFileContextMenu}
              onToggleMark={(path) => setMarks((marks) => toggleMark(marks, path, canDelete))}
              onPin={pin}
            />
          </main>
          {groups.length > 0 && (
            <InspectorPane
              dictionary={dictionary}
              previewFiles={previewFiles}
              selectedPaths={selection.paths}
              onFocusAlone={focusAlone}
            />
          )}
        </div>
        {menu && (
          <ContextMenu
            dictionary={dictionary}
            x={menu.x}
            y={menu.y}
            marked={results.marks.has(menu.file.path)}
            deletable={canDelete(menu.file.path)}
            onToggleMark={() => setMarks((marks) => toggleMark(marks, menu.file.path, canDelete))}
            onPin={() => pin(menu.group, menu.file.path)}
            onCompare={() => {
              focusFile(menu.group, menu.file.path);
              setCompareOpen(true);
            }}
            onReveal={() => void reveal(menu.file.path)}
            onMarkForDeletion={() => setMarks((marks) => markFile(marks, menu.file.path, canDelete))}
            onClose={closeMenu}
          />
        )}
        {shownCompare && (
          <CompareModal
            key={currentGroup.id}
            dictionary={dictionary}
            group={currentGroup}
            groupNumber={tableNumberOf(processed, groups, currentGroup)}
            marks={results.marks}
            bestPath={bestOf(currentGroup)}
            isDeletable={canDelete}
            badgeOf={(path) => (context.dual ? context.badgeOf(path) : null)}
            volumes={volumes}
            onVolume={(path, volume) => setVolumes((current) => new Map(current).set(path, volume))}
            onToggleMark={(path) => setMarks((marks) => toggleMark(marks, path, canDelete))}
            onAutoSelect={() =>
              setMarks((marks) => autoSelectCurrentGroup(marks, currentGroup, bestOf(currentGroup), canDelete))
            }
            onApply={(deletion) => void applyCompare(deletion)}
            onClose={() => setCompareOpen(false)}
            keys={compareKeys}
          />
        )}
        {helpOpen && <HelpOverlay dictionary={dictionary} onClose={() => setHelpOpen(false)} />}
        {confirmRequest && <ConfirmDialog request={confirmRequest} dictionary={dictionary} />}
      </div>
    </MediaRegistryProvider>
  );
}
