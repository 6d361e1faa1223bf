// The update notice: each newer version is announced once.
import { invoke } from './bridge/bridge';
import { readSetting, writeSetting } from './settings';

export const kAppVersion = '2.1.23';

function parts(version: string): number[] {
  return [0, 1, 2].map((index) => {
    const value = Number.parseInt(version.split('.')[index] ?? '0', 10);
    return Number.isFinite(value) ? value : 0;
  });
}

export function isNewer(candidate: string, current: string): boolean {
  const a = parts(candidate);
  const b = parts(current);
  for (let i = 0; i < 3; i += 1) if (a[i] !== b[i]) return a[i] > b[i];
  return false;
}

export async function checkForUpdate(announce: (version: string) => void): Promise<void> {
  try {
    const version = await invoke('latest_version', {});
    if (typeof version !== 'string' || !isNewer(version, kAppVersion)) return;
    if (readSetting('nx_update_seen') === version) return;
    writeSetting('nx_update_seen', version);
    announce(version);
  } catch {
    // No network, no endpoint: nothing to announce.
  }
}
