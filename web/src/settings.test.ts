import { afterEach, describe, expect, it, vi } from 'vitest';
import { readFolderList, readSetting, writeSetting } from './settings';
import { loadScanSettings } from './scan/scanSettings';

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('settings store', () => {
  it('reads absent and ignores writes when the storage throws', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('full');
    });
    expect(readSetting('nx_mode')).toBeNull();
    expect(() => writeSetting('nx_mode', 'dual')).not.toThrow();
    expect(loadScanSettings().mode).toBe('single');
  });

  it.each([
    ['["/a", 3, "/b", null]', ['/a', '/b']],
    ['not json', []],
    ['{"a":1}', []],
  ])('folder list %s reads as %j', (stored, list) => {
    localStorage.setItem('nx_scan_extra', stored);
    expect(readFolderList('nx_scan_extra')).toEqual(list);
  });
});

describe('scan settings', () => {
  it.each([
    [{ nx_preset: 'custom', nx_threshold: '120' }, 'custom', 99],
    [{ nx_preset: 'custom', nx_threshold: 'abc' }, 'custom', 85],
    [{ nx_preset: 'custom', nx_threshold: '' }, 'custom', 85],
    [{ nx_preset: 'custom', nx_threshold: '12' }, 'custom', 30],
    [{ nx_preset: 'custom', nx_threshold: '70.6' }, 'custom', 71],
    [{ nx_preset: 'strict', nx_threshold: '40' }, 'strict', 95],
    [{ nx_preset: 'semantic' }, 'semantic', 65],
    [{ nx_preset: 'bogus', nx_threshold: '40' }, 'balanced', 85],
  ])('%j gives preset %s and threshold %i', (stored, preset, threshold) => {
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
    const settings = loadScanSettings();
    expect(settings.preset).toBe(preset);
    expect(settings.threshold).toBe(threshold);
  });

  it('takes each stored kind flag that is a boolean and defaults the others', () => {
    localStorage.setItem('nx_types', '{"photos":false,"videos":"yes","others":true}');
    expect(loadScanSettings().kinds).toEqual({ photos: false, videos: true, audio: true, docs: true, others: true });
    localStorage.setItem('nx_types', '[1]');
    expect(loadScanSettings().kinds.others).toBe(false);
  });

  it('reads an unknown mode as single', () => {
    localStorage.setItem('nx_mode', 'triple');
    expect(loadScanSettings().mode).toBe('single');
  });
});
