// Native errors as the user reads them: the machine-readable codes map to dictionary texts,
// everything else is shown as it came.
import type { Dictionary } from './i18n/language';

const kCodeKeys: Record<string, string> = {
  OUT_OF_SCOPE: 'errOutOfScope',
  NO_DEST_DIR: 'errNoDestDir',
  NO_FILE: 'errNoFile',
  NO_SCAN_DIR: 'errNoScanDir',
  SCAN_FOLDERS_OVERLAP: 'errScanFoldersOverlap',
  PAGE_TIMEOUT: 'errPageTimeout',
};

export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string')
    return (error as { message: string }).message;
  return String(error);
}

export function errorMessage(error: unknown, dictionary: Dictionary): string {
  const text = errorText(error);
  const match = /^([A-Z][A-Z_]+)(?::([\s\S]*))?$/.exec(text);
  if (!match) return text;
  const key = kCodeKeys[match[1]];
  const template = key !== undefined ? dictionary[key] : undefined;
  if (template === undefined) return text;
  return template.replace('{path}', match[2] ?? '');
}
