// The local settings: the webview's local storage, every value a text, every key `nx_`. Storage
// that throws reads as absent and ignores writes, so the page works without it.

export const kSettingKeys = [
  'nx_boot_theme',
  'nx_lang_pref',
  'nx_lang',
  'nx_zoom',
  'nx_font_scale',
  'nx_sidebar_collapsed',
  'nx_mode',
  'nx_preset',
  'nx_threshold',
  'nx_types',
  'nx_sort',
  'nx_auto_strategy',
  'nx_scan_a',
  'nx_scan_b',
  'nx_scan_extra',
  'nx_scan_a_extra',
  'nx_scan_b_extra',
  'nx_update_seen',
  'nx_pv_migrated',
  'nx_pv_mode',
  'nx_pv_pref_light',
  'nx_pv_pref_dark',
  'nx_pv_oled',
  'nx_pv_custom_light',
  'nx_pv_custom_dark',
  'nx_pv_presets',
  // Old appearance keys: read once for migration, never written.
  'nx_theme',
  'nx_last_light',
  'nx_last_dark',
  'nx_custom_accent',
  'nx_custom_bg_mode',
  'nx_custom_bg_type',
  'nx_custom_bg_color_light',
  'nx_custom_bg_color_dark',
  'nx_user_presets',
] as const;

export type SettingKey = (typeof kSettingKeys)[number];

// Defaults of the keys that have one; the others default to absent.
export const kSettingDefaults: Partial<Record<SettingKey, string>> = {
  nx_lang_pref: 'system',
  nx_zoom: '100',
  nx_font_scale: '100',
  nx_sidebar_collapsed: '0',
  nx_mode: 'single',
  nx_preset: 'balanced',
  nx_threshold: '85',
  nx_types: '{"photos":true,"videos":true,"audio":true,"docs":true,"others":false}',
  nx_sort: '{"key":null,"dir":"desc"}',
  nx_auto_strategy: 'balanced',
  nx_scan_a: '',
  nx_scan_b: '',
  nx_scan_extra: '[]',
  nx_scan_a_extra: '[]',
  nx_scan_b_extra: '[]',
};

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function readSetting(key: SettingKey): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeSetting(key: SettingKey, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // Full or unavailable storage: the setting lives until the page closes.
  }
}

// A stored JSON list keeps only its text entries; anything else reads as empty.
export function readFolderList(key: SettingKey): string[] {
  const text = readSetting(key);
  if (text === null) return [];
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === 'string') : [];
  } catch {
    return [];
  }
}
