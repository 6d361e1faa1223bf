// Deleting and moving the marked files, and revealing one: one action at a time, each checked
// for safety first and its outcome applied to the groups.
import { useRef, useState, type RefObject } from 'react';
import { invoke } from '../bridge/bridge';
import type { FileOpResult } from '../bridge/contract';
import type { DeletionMode } from '../compare/CompareModal';
import { errorMessage, errorText } from '../errors';
import { formatBytes } from '../format';
import { fill, type Dictionary } from '../i18n/language';
import { fillCount } from '../i18n/plural';
import {
  applyFileOpResult,
  checkDeletion,
  deletablePaths,
  failureSummary,
  sizeOfPaths,
} from '../results/deletionSafety';
import { kNoSelection, type ResultsStore } from '../results/useResultsStore';
import { showToast } from '../toast';
import type { AskConfirm } from '../useConfirm';

export interface FileOpsDeps {
  dict: RefObject<Dictionary>;
  store: ResultsStore;
  scannedFilesCount: number | null;
  askConfirm: AskConfirm;
  closeCompare: () => void;
}

export function useFileOps({ dict, store, scannedFilesCount, askConfirm, closeCompare }: FileOpsDeps) {
  const [pending, setPending] = useState(false);
  const pendingRef = useRef(false);
  const { resultsRef, canDelete } = store;

  const applyOutcome = (result: FileOpResult) => {
    const outcome = applyFileOpResult(resultsRef.current, result.processed, store.keepRef.current);
    if (outcome === null) return;
    store.takeResults(outcome.results);
    store.setAllResolved(outcome.allResolved);
    store.setSelection(kNoSelection);
  };

  // One file action at a time: the native side runs one batch, and the page starts no second one.
  const runFileAction = async (body: () => Promise<void>) => {
    if (pendingRef.current) return;
    pendingRef.current = true;
    setPending(true);
    try {
      await body();
    } finally {
      pendingRef.current = false;
      setPending(false);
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

  // A failed action's toast: the batch's failures or the call's error, in the action's text.
  const showFailure = (key: 'errDeleteFailed' | 'errMoveFailed', err: string) =>
    showToast('error', fill(dict.current[key], { err }));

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
      showFailure('errDeleteFailed', failureSummary(result.failed));
    } catch (error) {
      showFailure('errDeleteFailed', errorMessage(error, dict.current));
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
      if (await sendDeletion(paths, permanent)) closeCompare();
    });

  const moveMarked = () =>
    runFileAction(async () => {
      const paths = deletablePaths(resultsRef.current.marks, canDelete);
      if (paths.length === 0) return;
      try {
        const destDir = await invoke('select_folder', {});
        if (typeof destDir !== 'string' || destDir === '') return;
        const result = await invoke('move_files', { files: paths, destDir });
        applyOutcome(result);
        if (result.failed.length > 0) showFailure('errMoveFailed', failureSummary(result.failed));
      } catch (error) {
        showFailure('errMoveFailed', errorMessage(error, dict.current));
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

  return { pending, deleteMarked, applyCompare, moveMarked, reveal };
}
