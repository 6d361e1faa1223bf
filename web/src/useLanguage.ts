// The language preference and the effective language, kept in step with the webview's
// preferred languages and stored on every change.
import { useEffect, useMemo, useState } from 'react';
import { effectiveLanguage, getDictionary, initialPref, type LanguagePref } from './i18n/language';
import { readSetting, writeSetting } from './settings';

function preferredLanguages(): readonly string[] {
  return navigator.languages && navigator.languages.length > 0 ? navigator.languages : [navigator.language];
}

function startPref(): LanguagePref {
  const { pref, migrated } = initialPref(readSetting('nx_lang_pref'), readSetting('nx_lang'), preferredLanguages());
  if (migrated) writeSetting('nx_lang_pref', pref);
  return pref;
}

export function useLanguage() {
  const [pref, setPref] = useState<LanguagePref>(startPref);
  const [preferred, setPreferred] = useState(preferredLanguages);
  useEffect(() => {
    const changed = () => setPreferred(preferredLanguages());
    window.addEventListener('languagechange', changed);
    return () => window.removeEventListener('languagechange', changed);
  }, []);
  const code = effectiveLanguage(pref, preferred);
  useEffect(() => {
    writeSetting('nx_lang_pref', pref);
    document.documentElement.lang = code.toLowerCase();
  }, [pref, code]);
  const dictionary = useMemo(() => getDictionary(code), [code]);
  return { pref, setPref, code, dictionary };
}
