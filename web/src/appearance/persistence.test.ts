import { afterEach, describe, expect, it } from 'vitest';
import { loadAppearance, readLibrary, readSlot } from './persistence';

const names = { customStyle: 'My style', style: 'Style' };

afterEach(() => localStorage.clear());

function seed(values: Record<string, string>) {
  for (const [key, value] of Object.entries(values)) localStorage.setItem(key, value);
}

describe('stored appearance', () => {
  it('reads the defaults from an empty storage and marks the migration done', () => {
    expect(loadAppearance(names)).toEqual({
      mode: 'system',
      prefLight: 'light-slate',
      prefDark: 'dark-slate',
      oled: false,
      lightSlot: null,
      darkSlot: null,
      library: [],
    });
    expect(localStorage.getItem('nx_pv_migrated')).toBe('1');
  });

  it('reads a slot whose colours are not hexadecimal as having none', () => {
    expect(readSlot('{"name":"A","accent":"red","bgType":"dark","bgColor":"1a1b26"}')).toEqual({
      name: 'A',
      accent: null,
      bgType: 'dark',
      bgColor: '#1a1b26',
    });
    expect(readSlot('{"name":"A","accent":"#abc);}body{x:url(y)","bgType":"sideways"}')).toEqual({
      name: 'A',
      accent: null,
      bgType: 'auto',
      bgColor: null,
    });
    expect(readSlot('not json')).toBeNull();
    expect(readSlot('null')).toBeNull();
  });

  it('keeps the readable styles of a library', () => {
    const library = readLibrary(
      JSON.stringify([
        { id: 'a1', name: 'One', theme: 'dark-nord', accent: '#zzz', bgMode: 'oled', bgColor: '#000', slot: 'dark' },
        'text',
        { name: 'No theme' },
      ]),
    );
    expect(library).toEqual([
      { id: 'a1', name: 'One', theme: 'dark-nord', accent: null, bgMode: 'oled', bgColor: '#000000', slot: 'dark' },
    ]);
    expect(readLibrary('{')).toEqual([]);
  });
});

describe('migration from the older keys', () => {
  it('takes an OLED theme as dark mode with OLED on, and the old custom style into the dark slot', () => {
    seed({
      nx_theme: 'oled-nord',
      nx_last_light: 'light-sepia',
      nx_custom_accent: '#22c55e',
      nx_custom_bg_type: 'dark',
      nx_custom_bg_color_dark: '#1a1b26',
      nx_pv_mode: 'light',
    });
    expect(loadAppearance(names)).toMatchObject({
      mode: 'dark',
      prefLight: 'light-sepia',
      prefDark: 'dark-nord',
      oled: true,
      lightSlot: null,
      darkSlot: { name: 'My style', accent: '#22c55e', bgType: 'dark', bgColor: '#1a1b26' },
    });
    // Once only: the next start reads the new keys.
    expect(loadAppearance(names).mode).toBe('light');
  });

  it.each([
    ['light-amber', { mode: 'light', prefLight: 'light-amber', prefDark: 'dark-slate', oled: false }],
    ['dark-sakura', { mode: 'dark', prefLight: 'light-slate', prefDark: 'dark-sakura', oled: false }],
    ['system', { mode: 'system', prefLight: 'light-slate', prefDark: 'dark-slate', oled: false }],
  ])('takes nx_theme %s', (theme, expected) => {
    seed({ nx_theme: theme });
    expect(loadAppearance(names)).toMatchObject(expected);
  });

  it('counts the old default backgrounds as none and files a light-mode style in the light slot', () => {
    seed({
      nx_theme: 'light-slate',
      nx_custom_bg_mode: 'custom',
      nx_custom_bg_type: 'light',
      nx_custom_bg_color_light: '#f4f0ec',
    });
    expect(loadAppearance(names).lightSlot).toEqual({ name: 'My style', accent: null, bgType: 'light', bgColor: null });
  });

  it('changes nothing without an old theme', () => {
    seed({ nx_custom_accent: '#22c55e', nx_pv_oled: '1' });
    expect(loadAppearance(names)).toMatchObject({ oled: true, lightSlot: null, darkSlot: null });
  });

  it('maps the old library once', () => {
    seed({
      nx_user_presets: JSON.stringify([
        { id: 'old1', name: 'Warm', theme: 'light-sepia', accent: '#a0522d', bgMode: 'custom' },
        { theme: 'dark-nord', bgType: 'dark', bgColorDark: '#1a1b26', bgMode: 'dark' },
        { name: 'Broken' },
      ]),
    });
    const library = loadAppearance(names).library;
    expect(library).toHaveLength(2);
    expect(library[0]).toEqual({
      id: 'old1',
      name: 'Warm',
      theme: 'light-sepia',
      accent: '#a0522d',
      bgMode: 'theme',
      bgColor: null,
      slot: 'light',
    });
    expect(library[1]).toMatchObject({ name: 'Style', bgMode: 'dark', bgColor: '#1a1b26', slot: 'dark' });
    expect(library[1].id).toMatch(/^[0-9a-z]{7}$/);
    localStorage.setItem('nx_pv_presets', '[]');
    expect(loadAppearance(names).library).toEqual([]);
  });
});
