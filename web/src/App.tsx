// The application's root: owns the interface state, runs the scan flow and draws the header,
// the sidebar, the results and the overlays.
import { useCallback, useEffect, useRef, useState } from 'react';
import { AppearanceControl } from './appearance/AppearanceControl';
import { useScale } from './appearance/useScale';
import { invoke, listen, type Unlisten } from './bridge/bridge';
import type { ScanProgress } from './bridge/contract';
import { ConfirmDialog, type ConfirmRequest, type ConfirmType, type DeleteAnswer } from './ConfirmDialog';
import { errorMessage } from './errors';
import { formatTime } from './format';
import { fill, kLanguageLabels, kLanguages, type LanguagePref } from './i18n/language';
import { Results } from './Results';
import { applyDrop, appendExtras, firstOverlap, folderList } from './scan/folders';
import { ProgressGate, scannedCountOf } from './scan/progress';
import { applyRegroup, focusFileOf, type ResultsState } from './scan/regroup';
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
import { showToast } from './toast';
import { checkForUpdate } from './update';
import { useLanguage } from './useLanguage';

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
      setResults((current) => applyRegroup(current, groups));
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
    const snapshot: Snapshot = { results: resultsRef.current, scanDone, scannedFilesCount, tab, allResolved };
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

    const gate = new ProgressGate();
    let unlisten: Unlisten | null = null;
    try {
      // Listening first: no early event of the scan is lost.
      unlisten = await listen('scan-progress', (event) => {
        const shown = event.payload;
        if (!gate.admit(shown, Date.now())) return;
        setProgress(shown);
        setScannedFilesCount((previous) => scannedCountOf(shown, previous));
      });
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
      setLastDuration((performance.now() - callStart) / 1000);
      setScanDone(true);
      saveScannedFolders(set);
      if (groups.length > 0) {
        setResults({
          groups,
          marks: new Set(),
          pins: new Map(),
          selectedGroupId: groups[0].id,
          focusedPath: focusFileOf(groups[0]),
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
    } finally {
      setProgress(null);
      unlisten?.();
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
    <div className={`app ${scale.className}`.trim()} style={scale.style} data-language={code} data-scanning={scanning}>
      <header className="app-header">
        <img className="logo" src="/logo.svg" alt="" width={28} height={28} />
        <h1 className="brand">
          <span className="brand-title">{dictionary.title}</span>
          <span className="brand-subtitle">{dictionary.subtitle}</span>
        </h1>
        <span className="tagline">{dictionary.tagline}</span>
        <AppearanceControl dictionary={dictionary} scale={scale} />
        <label className="language-menu">
          <span className="icon icon--globe" />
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
      </header>
      <div className="app-body">
        <aside className="sidebar">
          <div className="tabs" role="tablist">
            {kTabs.map(([name, label]) => (
              <button
                key={name}
                type="button"
                role="tab"
                data-tab={name}
                aria-selected={tab === name}
                className={`tab${tab === name ? ' active' : ''}`}
                onClick={() => setTab(name)}
              >
                {dictionary[label]}
              </button>
            ))}
          </div>
          {tab === 'scan' ? (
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
            <div className="analytics" data-testid="analytics">
              {scanning && progressBox}
              <dl className="stats">
                <dt>{dictionary.totalFiles}</dt>
                <dd data-testid="scanned-count">
                  {scanning && progress ? `${progress.current} / ${progress.total}` : (scannedFilesCount ?? 0)}
                </dd>
                <dt>{dictionary.elapsed}</dt>
                <dd>{formatTime(scanning ? elapsed : lastDuration)}</dd>
              </dl>
            </div>
          )}
        </aside>
        <main className="results-area">
          <Results
            dictionary={dictionary}
            groups={results.groups}
            selectedGroupId={results.selectedGroupId}
            focusedPath={results.focusedPath}
            scanDone={scanDone}
            scanning={scanning}
            allResolved={allResolved}
            scannedFilesCount={scannedFilesCount}
            threshold={threshold}
            onSelect={(groupId, path) =>
              setResults((current) => ({ ...current, selectedGroupId: groupId, focusedPath: path }))
            }
          />
        </main>
      </div>
      {confirmRequest && <ConfirmDialog request={confirmRequest} dictionary={dictionary} />}
    </div>
  );
}
