import { describe, expect, it } from 'vitest';
import {
  effectiveLanguage,
  fill,
  flatten,
  getDictionary,
  initialPref,
  kGroups,
  kLanguages,
  normalizePref,
} from './language';

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((match) => match[1]).sort();

describe('dictionaries', () => {
  const english = flatten(kGroups.EN);

  it.each(kLanguages.filter((code) => code !== 'EN'))('%s has the English keys and placeholders', (code) => {
    const other = flatten(kGroups[code]);
    expect(Object.keys(other).sort()).toEqual(Object.keys(english).sort());
    for (const key of Object.keys(english))
      expect([key, placeholders(other[key])]).toEqual([key, placeholders(english[key])]);
  });

  it.each(kLanguages.filter((code) => code !== 'EN'))('%s translates its texts', (code) => {
    const other = flatten(kGroups[code]);
    // Names and a few international words may stay as in English; the rest is translated.
    const same = Object.keys(english).filter(
      (key) => other[key] === english[key] && !['title', 'subtitle'].includes(key),
    );
    expect(same.length).toBeLessThanOrEqual(6);
  });

  it('keeps the product name halves in every language', () => {
    for (const code of kLanguages) {
      expect(getDictionary(code).title).toBe('Pair');
      expect(getDictionary(code).subtitle).toBe('wick');
    }
  });

  it('names no macOS file manager', () => {
    for (const code of kLanguages)
      for (const text of Object.values(flatten(kGroups[code]))) expect(text).not.toMatch(/Finder/);
  });

  it('gives English for an unknown code and fills placeholders', () => {
    expect(getDictionary('XX').startScan).toBe('Start Scan');
    expect(fill(getDictionary('EN').processing, { name: 'a.jpg' })).toBe('Processing: a.jpg');
  });
});

describe('language choice', () => {
  it.each([
    [['de-AT', 'en-US'], 'DE'],
    [['pt-BR'], 'PT'],
    [['sv'], 'EN'],
    [['sv', 'ja_JP'], 'JA'],
    [[], 'EN'],
  ])('system with %j gives %s', (preferred, code) => expect(effectiveLanguage('system', preferred)).toBe(code));

  it.each([
    [null, 'system'],
    ['', 'system'],
    ['system', 'system'],
    ['ru', 'RU'],
    ['zh-Hans', 'ZH'],
    ['xx', 'system'],
  ])('stored %j reads as %s', (stored, pref) => expect(normalizePref(stored)).toBe(pref));

  it('migrates the old key once: the system language becomes "system"', () => {
    expect(initialPref(null, 'de', ['de-DE'])).toEqual({ pref: 'system', migrated: true });
    expect(initialPref(null, 'fr', ['de-DE'])).toEqual({ pref: 'FR', migrated: true });
    expect(initialPref('KO', 'fr', ['de-DE'])).toEqual({ pref: 'KO', migrated: false });
    expect(initialPref(null, null, ['de-DE'])).toEqual({ pref: 'system', migrated: false });
  });
});
