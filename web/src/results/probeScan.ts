// The debug probe scan: when the native side names folders, the page scans them once at start,
// logs every group, then regroups at a fixed series of thresholds, one call after another.
// Nothing of it is shown; everything goes to the front-end log.
import type { ArgsOf, DuplicateGroup } from '../bridge/contract';
import type { Bridge } from '../bridge/bridge';
import { errorText } from '../errors';
import { baseName } from '../format';
import { orZero, pickBestFile } from './keepBest';
import { folderIndexOf } from './reference';

export const kProbeThresholds = [30, 40, 50, 60, 65, 70, 75, 78, 79, 80, 82, 85, 90, 95, 99];
const kDefaultProbePercent = 85;

export interface ProbeFolders {
  dual: boolean;
  pathA: string;
  // Extra reference folders (two-folder scan only).
  refPaths: string[];
  pathB: string | null;
  // Extra folders of a one-folder scan, or extra inbox folders of a two-folder scan.
  extraPaths: string[];
}

// "A+A2|B|B2" is a two-folder scan (A with its extra reference folders, then B, then extra inbox
// folders); anything else is one folder with extras split at ":". Empty extras are left out.
const given = (path: string) => path !== '';

export function parseProbeFolders(text: string): ProbeFolders {
  if (text.includes('|')) {
    const [reference, pathB, ...inbox] = text.split('|');
    const [pathA, ...refPaths] = reference.split('+');
    return { dual: true, pathA, refPaths: refPaths.filter(given), pathB, extraPaths: inbox.filter(given) };
  }
  const [pathA, ...extraPaths] = text.split(':');
  return { dual: false, pathA, refPaths: [], pathB: null, extraPaths: extraPaths.filter(given) };
}

export function probeScanArgs(folders: ProbeFolders, percent: number): ArgsOf<'start_scan'> {
  return {
    pathA: folders.pathA,
    pathB: folders.dual ? folders.pathB : null,
    extraPaths: folders.extraPaths,
    refPaths: folders.dual ? folders.refPaths : null,
    scanPhotos: true,
    scanVideos: true,
    scanAudio: true,
    scanDocs: true,
    scanOthers: true,
    threshold: percent / 100,
  };
}

const filesIn = (groups: readonly DuplicateGroup[]): number =>
  groups.reduce((sum, group) => sum + group.files.length, 0);
const whole = (value: number | null): string => orZero(value).toFixed(0);

export function probeGroupLine(group: DuplicateGroup, folders: ProbeFolders): string {
  const reference = [folders.pathA, ...folders.refPaths];
  const all = folders.dual ? [...reference, folders.pathB ?? '', ...folders.extraPaths] : [];
  const inReference = (path: string) => folderIndexOf(path, reference) >= 0;
  const inB = folders.dual ? group.files.filter((file) => !inReference(file.path)).length : 0;
  const dirs = folders.dual ? group.files.map((file) => folderIndexOf(file.path, all)).join(',') : '';
  const referenceFiles = folders.dual ? group.files.filter((file) => inReference(file.path)) : [];
  const best = pickBestFile(referenceFiles.length > 0 ? referenceFiles : group.files, 'balanced');
  const maxSharp = whole(Math.max(0, ...group.files.map((file) => orZero(file.sharpness))));
  const bestText = best ? `${baseName(best.path)}(${whole(best.sharpness)})` : '';
  const names = group.files.map((file) => baseName(file.path)).join('|');
  return `[AUTO-SCAN-CL] id=${group.id} n=${group.files.length} inB=${inB} dirs=${dirs} best=${bestText} maxSharp=${maxSharp} ${names}`;
}

export function regroupLine(percent: number, groups: readonly DuplicateGroup[] | null): string {
  const counts = groups === null ? 'ERR -1 кластеров, -1' : `${groups.length} кластеров, ${filesIn(groups)}`;
  return `[AUTO-SCAN] порог ${percent}% → ${counts} файлов`;
}

export interface ProbeOptions {
  invoke: Bridge['invoke'];
  log: (line: string) => void;
  // Set when the page goes away: no further call is made and nothing more is logged.
  signal?: { readonly aborted: boolean };
  now?: () => number;
}

export async function runProbeScan(options: ProbeOptions): Promise<void> {
  const { invoke, log } = options;
  const gone = () => options.signal?.aborted === true;
  const now = options.now ?? (() => performance.now());

  let text: string;
  try {
    text = await invoke('probe_scan_dir', {});
  } catch {
    return;
  }
  if (gone() || typeof text !== 'string' || text === '') return;
  let percent = kDefaultProbePercent;
  try {
    const answer = await invoke('probe_scan_pct', {});
    if (typeof answer === 'number' && isFinite(answer)) percent = answer;
  } catch {
    // The default threshold.
  }
  if (gone()) return;
  log(`[AUTO-SCAN] start dir=${text} threshold=${percent}%`);

  const folders = parseProbeFolders(text);
  const started = now();
  let groups: DuplicateGroup[];
  try {
    groups = await invoke('start_scan', probeScanArgs(folders, percent));
  } catch (error) {
    if (!gone()) log(`[AUTO-SCAN-ERR] ${errorText(error)}`);
    return;
  }
  if (gone()) return;
  const seconds = ((now() - started) / 1000).toFixed(1);
  log(`[AUTO-SCAN] done: ${groups.length} groups, ${filesIn(groups)} files, ${seconds}s, threshold=${percent}%`);
  for (const group of groups) log(probeGroupLine(group, folders));

  for (const step of kProbeThresholds) {
    if (gone()) return;
    let regrouped: DuplicateGroup[] | null;
    try {
      regrouped = await invoke('recluster', { threshold: step / 100 });
    } catch {
      regrouped = null;
    }
    if (gone()) return;
    log(regroupLine(step, regrouped));
  }
}
