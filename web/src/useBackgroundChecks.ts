// What the page starts once, beside the user's work: the debug probe scan, when the native side
// names folders for it (nothing of it is shown), and the check for a newer version.
import { useEffect, type RefObject } from 'react';
import { bridge } from './bridge/bridge';
import { fill, type Dictionary } from './i18n/language';
import { frontendLog } from './log';
import { runProbeScan } from './results/probeScan';
import { showToast } from './toast';
import { checkForUpdate } from './update';

export function useBackgroundChecks(dict: RefObject<Dictionary>): void {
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
  }, [dict]);
}
