// The appearance state of the page: loaded (and migrated) once, applied to the root element
// before the browser paints whenever what it shows changes, and stored key by key as it changes.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { Dictionary } from '../i18n/language';
import { writeSetting, type SettingKey } from '../settings';
import { applyAppearance } from './applyTheme';
import { activeSlot, darkInEffect, keptSettings, resolvedTheme, type AppearanceState } from './model';
import { loadAppearance, storedForm } from './persistence';

const kDarkQuery = '(prefers-color-scheme: dark)';

function darkQuery(): MediaQueryList | null {
  return typeof window.matchMedia === 'function' ? window.matchMedia(kDarkQuery) : null;
}

export interface ThemeSettings {
  state: AppearanceState;
  systemDark: boolean;
  dark: boolean;
  theme: string;
  // The style that applies: the edited one, else the active slot.
  style: AppearanceState['edited'];
  update: (change: (state: AppearanceState, systemDark: boolean) => AppearanceState) => void;
}

export function useThemeSettings(dictionary: Dictionary): ThemeSettings {
  const [state, setState] = useState<AppearanceState>(() => ({
    ...loadAppearance({ customStyle: dictionary.customStyle, style: dictionary.themeStyleName }),
    edited: null,
  }));
  const [systemDark, setSystemDark] = useState(() => darkQuery()?.matches ?? false);
  const systemDarkRef = useRef(systemDark);
  systemDarkRef.current = systemDark;

  // The desktop's light or dark setting, live.
  useEffect(() => {
    const query = darkQuery();
    if (query === null) return undefined;
    const changed = () => setSystemDark(query.matches);
    changed();
    query.addEventListener('change', changed);
    return () => query.removeEventListener('change', changed);
  }, []);

  const theme = resolvedTheme(state, systemDark);
  const style = state.edited ?? activeSlot(state, systemDark);
  useLayoutEffect(() => {
    applyAppearance(document.documentElement, theme, style, systemDark);
  }, [theme, style, systemDark]);

  const written = useRef(new Map<SettingKey, string>());
  useEffect(() => {
    for (const [key, value] of storedForm(keptSettings(state, systemDarkRef.current))) {
      if (written.current.get(key) === value) continue;
      writeSetting(key, value);
      written.current.set(key, value);
    }
  }, [state]);

  const update = useCallback<ThemeSettings['update']>(
    (change) => setState((current) => change(current, systemDarkRef.current)),
    [],
  );
  return { state, systemDark, dark: darkInEffect(state.mode, systemDark), theme, style, update };
}
