// The appearance settings in the local storage, and the one-time migration from the keys of
// older versions. Stored slots and styles are outside text: every field is checked on reading,
// and colours pass only as hexadecimal digits.
import { readSetting, writeSetting, type SettingKey } from '../settings';
import { normalColour } from './colour';
import {
  randomId,
  type AppearanceSettings,
  type BgMode,
  type BgType,
  type SlotKind,
  type StylePreset,
  type StyleSlot,
  type ThemeMode,
} from './model';
import { isLightTheme, kDefaultDarkTheme, kDefaultLightTheme, withVariant } from './themes';

// Texts the migration gives names with, in the interface language.
export interface MigrationNames {
  customStyle: string;
  style: string;
}

const kBgTypes: readonly BgType[] = ['auto', 'light', 'dark', 'oled'];
const kBgModes: readonly BgMode[] = ['theme', 'light', 'dark', 'oled'];
// Backgrounds older versions stored when the user had chosen none.
const kOldDefaultBackgrounds = ['#f4f0ec', '#0f0f15'];

function parseJson(text: string | null): unknown {
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function text(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

function oneOf<T extends string>(value: unknown, allowed: readonly T[], fallback: T): T {
  return typeof value === 'string' && (allowed as readonly string[]).includes(value) ? (value as T) : fallback;
}

function slotKind(value: unknown): SlotKind | null {
  return value === 'light' || value === 'dark' ? value : null;
}

export function readSlot(stored: string | null): StyleSlot | null {
  const value = parseJson(stored);
  if (!isRecord(value)) return null;
  return {
    name: text(value.name) ?? '',
    accent: normalColour(value.accent),
    bgType: oneOf(value.bgType, kBgTypes, 'auto'),
    bgColor: normalColour(value.bgColor),
  };
}

function readPreset(value: unknown): StylePreset | null {
  if (!isRecord(value) || typeof value.theme !== 'string') return null;
  return {
    id: text(value.id) || randomId(),
    name: text(value.name) ?? '',
    theme: value.theme,
    accent: normalColour(value.accent),
    bgMode: oneOf(value.bgMode, kBgModes, 'theme'),
    bgColor: normalColour(value.bgColor),
    slot: slotKind(value.slot),
  };
}

export function readLibrary(stored: string | null): StylePreset[] {
  const value = parseJson(stored);
  if (!Array.isArray(value)) return [];
  return value.map(readPreset).filter((preset): preset is StylePreset => preset !== null);
}

function readStored(): AppearanceSettings {
  return {
    mode: oneOf(readSetting('nx_pv_mode'), ['system', 'light', 'dark'] as const, 'system'),
    prefLight: readSetting('nx_pv_pref_light') || kDefaultLightTheme,
    prefDark: readSetting('nx_pv_pref_dark') || kDefaultDarkTheme,
    oled: readSetting('nx_pv_oled') === '1',
    lightSlot: readSlot(readSetting('nx_pv_custom_light')),
    darkSlot: readSlot(readSetting('nx_pv_custom_dark')),
    library: readLibrary(readSetting('nx_pv_presets')),
  };
}

// The state the keys of older versions describe, or null when they describe none.
function migrateOldKeys(names: MigrationNames):
  | (Omit<AppearanceSettings, 'library' | 'lightSlot' | 'darkSlot'> & {
      slot: StyleSlot | null;
    })
  | null {
  const theme = readSetting('nx_theme');
  if (theme === null) return null;
  let mode: ThemeMode = 'system';
  let prefLight = readSetting('nx_last_light') || kDefaultLightTheme;
  let prefDark = readSetting('nx_last_dark') || kDefaultDarkTheme;
  let oled = false;
  if (theme !== 'system') {
    if (theme.startsWith('oled-')) {
      mode = 'dark';
      prefDark = withVariant(theme, 'dark');
      oled = true;
    } else if (isLightTheme(theme)) {
      mode = 'light';
      prefLight = theme;
    } else {
      mode = 'dark';
      prefDark = theme;
    }
  }
  let slot: StyleSlot | null = null;
  const accent = readSetting('nx_custom_accent');
  if (readSetting('nx_custom_bg_mode') === 'custom' || accent) {
    const bgType = oneOf(readSetting('nx_custom_bg_type'), kBgTypes, 'auto');
    const stored =
      bgType === 'light'
        ? readSetting('nx_custom_bg_color_light')
        : bgType === 'dark'
          ? readSetting('nx_custom_bg_color_dark')
          : null;
    const bgColor = normalColour(stored);
    slot = {
      name: names.customStyle,
      accent: normalColour(accent),
      bgType,
      bgColor: bgColor !== null && kOldDefaultBackgrounds.includes(bgColor) ? null : bgColor,
    };
  }
  return { mode, prefLight, prefDark, oled, slot };
}

// The library of older versions, each entry in the present form.
function migrateOldLibrary(stored: string | null, names: MigrationNames): StylePreset[] {
  const value = parseJson(stored);
  if (!Array.isArray(value)) return [];
  const presets: StylePreset[] = [];
  for (const entry of value) {
    if (!isRecord(entry) || typeof entry.theme !== 'string') continue;
    const bgMode = entry.bgMode === 'custom' ? 'theme' : oneOf(entry.bgMode, kBgModes, 'theme');
    const byType =
      entry.bgType === 'light' ? entry.bgColorLight : entry.bgType === 'dark' ? entry.bgColorDark : undefined;
    presets.push({
      id: text(entry.id) || randomId(),
      name: text(entry.name) || names.style,
      theme: entry.theme,
      accent: normalColour(entry.accent),
      bgMode,
      bgColor: normalColour(entry.bgColor) ?? normalColour(byType),
      slot: slotKind(entry.slot) ?? (isLightTheme(entry.theme) ? 'light' : 'dark'),
    });
  }
  return presets;
}

// The settings at start: the stored keys, or once the migrated keys of an older version.
export function loadAppearance(names: MigrationNames): AppearanceSettings {
  let settings = readStored();
  if (readSetting('nx_pv_migrated') === null) {
    writeSetting('nx_pv_migrated', '1');
    const migrated = migrateOldKeys(names);
    if (migrated !== null) {
      const { slot, ...rest } = migrated;
      settings = { ...settings, ...rest };
      if (slot !== null)
        settings = rest.mode === 'light' ? { ...settings, lightSlot: slot } : { ...settings, darkSlot: slot };
    }
  }
  if (readSetting('nx_pv_presets') === null)
    settings.library = migrateOldLibrary(readSetting('nx_user_presets'), names);
  return settings;
}

// Each key's text; the hook writes a key whenever its text changes.
export function storedForm(settings: AppearanceSettings): [SettingKey, string][] {
  return [
    ['nx_pv_mode', settings.mode],
    ['nx_pv_pref_light', settings.prefLight],
    ['nx_pv_pref_dark', settings.prefDark],
    ['nx_pv_oled', settings.oled ? '1' : '0'],
    ['nx_pv_custom_light', JSON.stringify(settings.lightSlot)],
    ['nx_pv_custom_dark', JSON.stringify(settings.darkSlot)],
    ['nx_pv_presets', JSON.stringify(settings.library)],
  ];
}
