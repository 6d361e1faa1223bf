// Languages: the preference ("system" or a code), its one-time migration, the effective language
// from the webview's preferred languages, and the dictionaries over English.
import { de } from './de';
import { en } from './en';
import { es } from './es';
import { fr } from './fr';
import { ja } from './ja';
import { ko } from './ko';
import { pt } from './pt';
import { ru } from './ru';
import { zh } from './zh';

export type Dictionary = Record<string, string>;

// Applied in this order; a later group's text wins.
export interface DictionaryGroups {
  common: Dictionary;
  main: Dictionary;
  appearance: Dictionary;
}

export const kLanguages = ['EN', 'RU', 'ES', 'DE', 'FR', 'PT', 'ZH', 'JA', 'KO'] as const;
export type LanguageCode = (typeof kLanguages)[number];
export type LanguagePref = LanguageCode | 'system';

export const kLanguageLabels: Record<LanguageCode, string> = {
  EN: 'English',
  RU: 'Русский',
  ES: 'Español',
  DE: 'Deutsch',
  FR: 'Français',
  PT: 'Português',
  ZH: '中文',
  JA: '日本語',
  KO: '한국어',
};

export const kGroups: Record<LanguageCode, DictionaryGroups> = {
  EN: en,
  RU: ru,
  ES: es,
  DE: de,
  FR: fr,
  PT: pt,
  ZH: zh,
  JA: ja,
  KO: ko,
};

export function flatten(groups: DictionaryGroups): Dictionary {
  return { ...groups.common, ...groups.main, ...groups.appearance };
}

function primarySubtag(tag: string): string {
  return tag.split(/[-_]/)[0].toLowerCase();
}

function codeFor(tag: string): LanguageCode | null {
  const primary = primarySubtag(tag);
  return kLanguages.find((code) => code.toLowerCase() === primary) ?? null;
}

export function normalizePref(stored: string | null | undefined): LanguagePref {
  if (!stored || stored === 'system') return 'system';
  return codeFor(stored) ?? 'system';
}

export function systemLanguage(preferred: readonly string[]): LanguageCode {
  for (const tag of preferred) {
    const code = codeFor(tag);
    if (code !== null) return code;
  }
  return kLanguages.includes('EN') ? 'EN' : kLanguages[0];
}

export function effectiveLanguage(pref: LanguagePref, preferred: readonly string[]): LanguageCode {
  return pref === 'system' ? systemLanguage(preferred) : pref;
}

// The preference to use at start, and the value to store when it came from the old key.
export function initialPref(
  stored: string | null,
  old: string | null,
  preferred: readonly string[],
): { pref: LanguagePref; migrated: boolean } {
  if (stored === null && old) {
    const value = normalizePref(old);
    const pref = value !== 'system' && value === systemLanguage(preferred) ? 'system' : value;
    return { pref, migrated: true };
  }
  return { pref: normalizePref(stored), migrated: false };
}

const cache = new Map<LanguageCode, Dictionary>();
// The language each built dictionary is for, so that word forms by count can be chosen from it.
const languages = new WeakMap<Dictionary, LanguageCode>();

export function languageOf(dictionary: Dictionary): LanguageCode {
  return languages.get(dictionary) ?? 'EN';
}

export function getDictionary(code: string): Dictionary {
  const known = (kLanguages as readonly string[]).includes(code) ? (code as LanguageCode) : 'EN';
  let dictionary = cache.get(known);
  if (!dictionary) {
    dictionary = { ...flatten(en), ...flatten(kGroups[known]) };
    cache.set(known, dictionary);
    languages.set(dictionary, known);
  }
  return dictionary;
}

export function fill(template: string, values: Record<string, string | number>): string {
  return template.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}
