import { describe, expect, it } from 'vitest';
import {
  applyPreset,
  chooseMode,
  chooseSwatch,
  clearSlot,
  editStyle,
  kEditedStyleName,
  keptSettings,
  presetApplied,
  resolvedTheme,
  savePreset,
  slotOfStyle,
  withAccent,
  withBackgroundColour,
  withBackgroundType,
  withoutAccent,
  backgroundFromTheme,
  type AppearanceState,
  type StylePreset,
} from './model';

const base: AppearanceState = {
  mode: 'system',
  prefLight: 'light-slate',
  prefDark: 'dark-slate',
  oled: false,
  lightSlot: null,
  darkSlot: null,
  library: [],
  edited: null,
};

const preset = (fields: Partial<StylePreset>): StylePreset => ({
  id: 'abcdefg',
  name: 'Mine',
  theme: 'dark-slate',
  accent: null,
  bgMode: 'theme',
  bgColor: null,
  slot: null,
  ...fields,
});

describe('the resolved theme', () => {
  it.each([
    ['system', true, false, 'dark-slate'],
    ['system', true, true, 'oled-slate'],
    ['system', false, true, 'light-slate'],
    ['light', true, true, 'light-slate'],
    ['dark', false, false, 'dark-slate'],
    ['dark', false, true, 'oled-slate'],
  ] as const)('mode %s, system dark %s, OLED %s gives %s', (mode, systemDark, oled, theme) =>
    expect(resolvedTheme({ ...base, mode, oled }, systemDark)).toBe(theme),
  );
});

describe('the slot of a style', () => {
  it.each([
    [{ bgColor: '#fcfaf2', bgMode: 'dark' as const }, 'light'],
    [{ bgColor: '#1a1b26', bgMode: 'light' as const }, 'dark'],
    [{ bgMode: 'light' as const, theme: 'dark-nord' }, 'light'],
    [{ bgMode: 'oled' as const, theme: 'light-nord' }, 'dark'],
    [{ theme: 'light-sepia' }, 'light'],
    [{ theme: 'oled-sepia' }, 'dark'],
  ])('%j belongs in %s', (fields, slot) => expect(slotOfStyle(preset(fields))).toBe(slot));
});

describe('editing a style', () => {
  it('creates the edited style from the slot in effect, or a new one', () => {
    const mine = { name: 'Night', accent: '#22c55e', bgType: 'dark' as const, bgColor: '#1a1b26' };
    const withSlot = { ...base, mode: 'dark' as const, darkSlot: mine };
    expect(editStyle(withSlot, false, (style) => withAccent(style, '#3b82f6')).edited).toEqual({
      ...mine,
      accent: '#3b82f6',
    });
    expect(editStyle(base, false, (style) => withAccent(style, 'F97316')).edited).toEqual({
      name: kEditedStyleName,
      accent: '#f97316',
      bgType: 'auto',
      bgColor: null,
    });
  });

  it.each([
    ['#fcfaf2', 'light'],
    ['#ffffff', 'light'],
    ['#000000', 'oled'],
    ['#1a1b26', 'dark'],
    ['#eeeeee', 'dark'],
    ['#203040', 'dark'],
  ])('a background of %s picked in Dark mode makes the type %s', (colour, type) => {
    const dark = withBackgroundType({ name: 'x', accent: null, bgType: 'auto', bgColor: '#17181c' }, 'dark');
    expect(withBackgroundColour(dark, colour)).toMatchObject({ bgType: type, bgColor: colour });
  });

  it('drops the edited style once it has neither accent nor background', () => {
    const accentOnly = { name: 'x', accent: '#22c55e', bgType: 'dark' as const, bgColor: '#1a1b26' };
    expect(backgroundFromTheme(accentOnly)).toEqual({ name: 'x', accent: '#22c55e', bgType: 'auto', bgColor: null });
    expect(withoutAccent(backgroundFromTheme(accentOnly)!)).toBeNull();
    expect(withoutAccent(accentOnly)).toEqual({ ...accentOnly, accent: null });
    expect(withBackgroundType({ name: 'x', accent: null, bgType: 'auto', bgColor: null }, 'oled').bgColor).toBe(
      '#000000',
    );
  });
});

describe('mode, swatches and slots', () => {
  const night = { name: 'Night', accent: '#22c55e', bgType: 'dark' as const, bgColor: '#1a1b26' };

  it('edits a copy of the slot that applies after a mode change', () => {
    const state = { ...base, darkSlot: night };
    expect(chooseMode(state, 'dark', false).edited).toEqual(night);
    expect(chooseMode(state, 'dark', false).edited).not.toBe(night);
    expect(chooseMode(state, 'light', true).edited).toBeNull();
    expect(chooseMode(state, 'system', true)).toMatchObject({ mode: 'system', edited: night });
  });

  it('a swatch sets its mode and theme and empties that slot', () => {
    const state = { ...base, darkSlot: night, lightSlot: night, edited: night };
    expect(chooseSwatch(state, 'nord', 'dark')).toMatchObject({
      mode: 'dark',
      prefDark: 'dark-nord',
      darkSlot: null,
      lightSlot: night,
      edited: null,
    });
    expect(chooseSwatch(state, 'sepia', 'light')).toMatchObject({
      mode: 'light',
      prefLight: 'light-sepia',
      lightSlot: null,
    });
  });

  it('clearing the slot in effect drops the edited style too', () => {
    const state = { ...base, mode: 'dark' as const, darkSlot: night, lightSlot: night, edited: night };
    expect(clearSlot(state, 'light', false)).toMatchObject({ lightSlot: null, edited: night });
    expect(clearSlot(state, 'dark', false)).toMatchObject({ darkSlot: null, edited: null });
  });
});

describe('the style library', () => {
  it('names unnamed styles Style #1, Style #2 and refuses a name in use in any case', () => {
    let state = base;
    for (const expected of ['Style #1', 'Style #2']) {
      const outcome = savePreset(state, false, '  ', 'auto', 'Style');
      expect(outcome.ok && outcome.preset.name).toBe(expected);
      if (outcome.ok) state = outcome.state;
    }
    expect(savePreset(state, false, ' style #2 ', 'auto', 'Style')).toEqual({ ok: false, duplicate: 'style #2' });
    expect(savePreset(state, false, 'STYLE #1', 'dark', 'Style').ok).toBe(false);
    expect(state.library).toHaveLength(2);
  });

  it('saves the edited style under the resolved theme with its background mode and slot', () => {
    const state = {
      ...base,
      mode: 'dark' as const,
      oled: true,
      edited: { name: 'x', accent: '#22c55e', bgType: 'light' as const, bgColor: '#fcfaf2' },
    };
    const outcome = savePreset(state, false, 'Paper', 'auto', 'Style', 'id00001');
    expect(outcome.ok && outcome.preset).toEqual({
      id: 'id00001',
      name: 'Paper',
      theme: 'oled-slate',
      accent: '#22c55e',
      bgMode: 'light',
      bgColor: '#fcfaf2',
      slot: 'light',
    });
    const plain = savePreset(base, false, 'Plain', 'dark', 'Style');
    expect(plain.ok && plain.preset).toMatchObject({ theme: 'light-slate', bgMode: 'theme', slot: 'dark' });
  });

  it('applying a style fills its slot, its preferred theme and its mode', () => {
    const oled = preset({ name: 'Black', theme: 'oled-nord', accent: '#3b82f6', bgMode: 'oled', bgColor: '#000000' });
    const next = applyPreset({ ...base, edited: { name: 'x', accent: null, bgType: 'auto', bgColor: null } }, oled);
    expect(next).toMatchObject({
      prefDark: 'dark-nord',
      oled: true,
      mode: 'dark',
      edited: null,
      darkSlot: { name: 'Black', accent: '#3b82f6', bgType: 'oled', bgColor: '#000000' },
    });
    expect(presetApplied(next, oled)).toBe(true);
    const light = applyPreset(base, preset({ name: 'Day', theme: 'light-sepia', slot: 'light' }));
    expect(light).toMatchObject({ prefLight: 'light-sepia', mode: 'light', lightSlot: { bgType: 'auto' } });
  });

  it('keeps the edited style as the slot of the mode in effect', () => {
    const edited = { name: 'x', accent: '#22c55e', bgType: 'auto' as const, bgColor: null };
    const lightSlot = { ...edited, accent: '#000000' };
    expect(keptSettings({ ...base, lightSlot, edited }, true)).toMatchObject({ lightSlot, darkSlot: edited });
    expect(keptSettings({ ...base, edited }, false)).toMatchObject({ lightSlot: edited, darkSlot: null });
    expect(keptSettings({ ...base, lightSlot }, false)).toMatchObject({ lightSlot, darkSlot: null });
  });
});
