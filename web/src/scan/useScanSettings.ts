// The scan's choices (mode, similarity, kinds, folders) and the folder actions: picking, typing,
// adding, removing and dropping folders.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { invoke, listen, type Unlisten } from '../bridge/bridge';
import { fill, type Dictionary } from '../i18n/language';
import { showErrorToast, showToast } from '../toast';
import { applyDrop, appendExtras, firstOverlap, folderList } from './folders';
import type { FolderSide } from './ScanPanel';
import {
  loadScanSettings,
  saveScanChoices,
  type FolderSet,
  type ScanKinds,
  type ScanMode,
  type SimilarityPreset,
} from './scanSettings';

export function useScanSettings(dict: RefObject<Dictionary>, scanningRef: RefObject<boolean>) {
  const [initial] = useState(loadScanSettings);
  const [mode, setMode] = useState<ScanMode>(initial.mode);
  const [preset, setPreset] = useState<SimilarityPreset>(initial.preset);
  const [threshold, setThreshold] = useState(initial.threshold);
  const [kinds, setKinds] = useState<ScanKinds>(initial.kinds);
  const [folders, setFolders] = useState<FolderSet>(initial.folders);
  const foldersRef = useRef(folders);
  foldersRef.current = folders;
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const guardedChain = useRef<Promise<void>>(Promise.resolve());

  useEffect(() => {
    saveScanChoices(mode, preset, threshold, kinds);
  }, [mode, preset, threshold, kinds]);

  // Folders taken at once, in the same moment the page reads them next.
  const takeFolders = useCallback((next: FolderSet) => {
    foldersRef.current = next;
    setFolders(next);
  }, []);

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
          takeFolders(next);
        } catch (error) {
          showErrorToast(dict.current, error);
        }
      });
      guardedChain.current = step;
      return step;
    },
    [dict, takeFolders],
  );

  const changeFolders = useCallback(
    (change: (current: FolderSet) => FolderSet) => {
      if (modeRef.current === 'dual') return guardedChange(change);
      takeFolders(change(foldersRef.current));
      return Promise.resolve();
    },
    [guardedChange, takeFolders],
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
  }, [changeFolders, scanningRef]);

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
      showErrorToast(dict.current, error);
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
      showErrorToast(dict.current, error);
    }
  };

  const typeFolder = (side: FolderSide, value: string) =>
    takeFolders(side === 'a' ? { ...foldersRef.current, a: value } : { ...foldersRef.current, b: value });

  const removeExtra = (side: FolderSide, path: string) => {
    const current = foldersRef.current;
    takeFolders(
      side === 'b'
        ? { ...current, bExtra: current.bExtra.filter((entry) => entry !== path) }
        : modeRef.current === 'single'
          ? { ...current, extra: current.extra.filter((entry) => entry !== path) }
          : { ...current, aExtra: current.aExtra.filter((entry) => entry !== path) },
    );
  };

  return {
    mode,
    setMode,
    preset,
    setPreset,
    threshold,
    setThreshold,
    kinds,
    setKinds,
    folders,
    foldersRef,
    pickFolder,
    addFolders,
    typeFolder,
    removeExtra,
  };
}

export type ScanSettings = ReturnType<typeof useScanSettings>;
