// The scan flow: starting and cancelling a scan, its progress and timing, regrouping when the
// threshold moves after a scan, and clearing the cache.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { invoke, listen, type Unlisten } from '../bridge/bridge';
import type { ScanProgress } from '../bridge/contract';
import { errorMessage } from '../errors';
import { fill, type Dictionary } from '../i18n/language';
import { getBestFile } from '../results/keepBest';
import { scanRootsOf } from '../results/reference';
import { keepPresentPaths, regroupResults } from '../results/selection';
import { kNoResults, kNoSelection, type ResultsStore } from '../results/useResultsStore';
import { showErrorToast, showToast } from '../toast';
import type { AskConfirm } from '../useConfirm';
import type { Panels } from '../usePanels';
import { ProgressPainter, scannedCountOf } from './progress';
import { kPresetThresholds, saveScannedFolders, type SimilarityPreset } from './scanSettings';
import type { ScanSettings } from './useScanSettings';

const kReclusterDelayMs = 250;
const kElapsedTickMs = 200;

export interface ScanFlowDeps {
  dict: RefObject<Dictionary>;
  scanningRef: RefObject<boolean>;
  settings: ScanSettings;
  store: ResultsStore;
  panels: Panels;
  askConfirm: AskConfirm;
}

export function useScanFlow({ dict, scanningRef, settings, store, panels, askConfirm }: ScanFlowDeps) {
  const [scanning, setScanning] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [progress, setProgress] = useState<ScanProgress | null>(null);
  const [startedAt, setStartedAt] = useState(0);
  const [elapsed, setElapsed] = useState(0);
  const [lastDuration, setLastDuration] = useState(0);
  const [scanDone, setScanDone] = useState(false);
  const [scannedFilesCount, setScannedFilesCount] = useState<number | null>(null);
  const [reclusterInFlight, setReclusterInFlight] = useState(false);
  const reclusterTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const reclusterCounter = useRef(0);
  const { resultsRef, keepRef, setResults, setSelection } = store;
  const { threshold, setThreshold } = settings;

  useEffect(() => {
    if (!scanning) return undefined;
    const timer = setInterval(() => setElapsed((Date.now() - startedAt) / 1000), kElapsedTickMs);
    return () => clearInterval(timer);
  }, [scanning, startedAt]);

  const recluster = useCallback(
    async (value: number) => {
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
    },
    [resultsRef, keepRef, setResults, setSelection],
  );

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
    [recluster, setThreshold],
  );

  const choosePreset = (value: SimilarityPreset) => {
    settings.setPreset(value);
    if (value !== 'custom') changeThreshold(kPresetThresholds[value]);
  };

  const startScan = async () => {
    const { mode, kinds } = settings;
    const set = settings.foldersRef.current;
    if (set.a === '') {
      showToast('error', dict.current.errNoDirectory);
      return;
    }
    if (mode === 'dual' && set.b === '') {
      showToast('error', dict.current.errNoSecondDirectory);
      return;
    }
    const snapshot = {
      results: resultsRef.current,
      scanDone,
      scannedFilesCount,
      tab: panels.tab,
      allResolved: store.allResolved,
      roots: store.roots,
    };
    scanningRef.current = true;
    setScanning(true);
    store.setAllResolved(false);
    const started = Date.now();
    setStartedAt(started);
    setElapsed(0);
    setScanDone(false);
    setScannedFilesCount(null);
    setProgress({ current: 0, total: 100, messageKind: 'indexing', path: null });
    setResults(kNoResults);
    panels.setTab('scan');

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
      store.setRoots(scanned);
      setSelection(kNoSelection);
      if (groups.length > 0) {
        const best = getBestFile(groups[0], { strategy: store.strategy, mode, roots: scanned, pins: new Map() });
        setResults({
          groups,
          marks: new Set(),
          pins: new Map(),
          selectedGroupId: groups[0].id,
          focusedPath: best?.path ?? null,
        });
        panels.setTab('analytics');
      } else {
        setResults({ ...kNoResults, groups });
      }
    } catch (error) {
      const text = errorMessage(error, dict.current);
      if (!text.includes('SCAN_CANCELLED')) showToast('error', fill(dict.current.scanFailed, { err: text }));
      setResults(snapshot.results);
      setScanDone(snapshot.scanDone);
      setScannedFilesCount(snapshot.scannedFilesCount);
      panels.setTab(snapshot.tab);
      store.setAllResolved(snapshot.allResolved);
      store.setRoots(snapshot.roots);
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
      showErrorToast(dict.current, error);
    }
  };

  const scanTime = scanning ? elapsed : lastDuration;
  const speed = scanning
    ? elapsed > 0 && progress
      ? progress.current / elapsed
      : 0
    : lastDuration > 0
      ? (scannedFilesCount ?? 0) / lastDuration
      : 0;

  return {
    scanning,
    cancelling,
    progress,
    elapsed,
    scanDone,
    scannedFilesCount,
    reclusterInFlight,
    scanTime,
    speed,
    changeThreshold,
    choosePreset,
    startScan,
    cancelScan,
    clearCache,
  };
}

export type ScanFlow = ReturnType<typeof useScanFlow>;
