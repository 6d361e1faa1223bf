// The scan panel's settings: restored from the local settings with their fall-backs, saved back
// whenever they change.
import { readFolderList, readSetting, writeSetting } from '../settings';

export type ScanMode = 'single' | 'dual';
export type SimilarityPreset = 'strict' | 'balanced' | 'semantic' | 'custom';

export interface ScanKinds {
  photos: boolean;
  videos: boolean;
  audio: boolean;
  docs: boolean;
  others: boolean;
}

export interface FolderSet {
  a: string;
  aExtra: string[];
  b: string;
  bExtra: string[];
  // Extra folders of single mode.
  extra: string[];
}

export interface ScanSettings {
  mode: ScanMode;
  preset: SimilarityPreset;
  threshold: number;
  kinds: ScanKinds;
  folders: FolderSet;
}

export const kPresetThresholds: Record<Exclude<SimilarityPreset, 'custom'>, number> = {
  strict: 95,
  balanced: 85,
  semantic: 65,
};
export const kPresets: SimilarityPreset[] = ['strict', 'balanced', 'semantic', 'custom'];
export const kMinThreshold = 30;
export const kMaxThreshold = 99;
const kDefaultThreshold = 85;
export const kDefaultKinds: ScanKinds = { photos: true, videos: true, audio: true, docs: true, others: false };
export const kKindNames: (keyof ScanKinds)[] = ['photos', 'videos', 'audio', 'docs', 'others'];

export function clampThreshold(value: number): number {
  return Math.min(kMaxThreshold, Math.max(kMinThreshold, Math.round(value)));
}

export function parseThreshold(text: string | null): number {
  if (text === null || text.trim() === '') return kDefaultThreshold;
  const value = Number(text);
  return Number.isFinite(value) ? clampThreshold(value) : kDefaultThreshold;
}

export function parseKinds(text: string | null): ScanKinds {
  let stored: Record<string, unknown> = {};
  try {
    const value: unknown = text === null ? null : JSON.parse(text);
    if (value !== null && typeof value === 'object' && !Array.isArray(value)) stored = value as Record<string, unknown>;
  } catch {
    // Not JSON: every flag takes its default.
  }
  const kinds = { ...kDefaultKinds };
  for (const name of kKindNames) {
    const flag = stored[name];
    if (typeof flag === 'boolean') kinds[name] = flag;
  }
  return kinds;
}

export function thresholdOfPreset(preset: SimilarityPreset, custom: number): number {
  return preset === 'custom' ? custom : kPresetThresholds[preset];
}

export function loadScanSettings(): ScanSettings {
  const mode = readSetting('nx_mode') === 'dual' ? 'dual' : 'single';
  const storedPreset = readSetting('nx_preset');
  const preset = kPresets.includes(storedPreset as SimilarityPreset) ? (storedPreset as SimilarityPreset) : 'balanced';
  return {
    mode,
    preset,
    threshold: thresholdOfPreset(preset, parseThreshold(readSetting('nx_threshold'))),
    kinds: parseKinds(readSetting('nx_types')),
    folders: {
      a: readSetting('nx_scan_a') ?? '',
      aExtra: readFolderList('nx_scan_a_extra'),
      b: readSetting('nx_scan_b') ?? '',
      bExtra: readFolderList('nx_scan_b_extra'),
      extra: readFolderList('nx_scan_extra'),
    },
  };
}

export function saveScanChoices(mode: ScanMode, preset: SimilarityPreset, threshold: number, kinds: ScanKinds): void {
  writeSetting('nx_mode', mode);
  writeSetting('nx_preset', preset);
  writeSetting('nx_threshold', String(clampThreshold(threshold)));
  writeSetting('nx_types', JSON.stringify(kinds));
}

export function saveScannedFolders(folders: FolderSet): void {
  writeSetting('nx_scan_a', folders.a);
  writeSetting('nx_scan_b', folders.b);
  writeSetting('nx_scan_extra', JSON.stringify(folders.extra));
  writeSetting('nx_scan_b_extra', JSON.stringify(folders.bExtra));
  writeSetting('nx_scan_a_extra', JSON.stringify(folders.aExtra));
}

// The line under the slider, by the shown value.
export function sliderHintKey(value: number): string {
  if (value >= 95) return 'hintStrict';
  if (value >= 80) return 'hintBalanced';
  return 'sliderSimilar';
}
