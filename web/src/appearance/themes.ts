// The built-in themes: an id is a mode ("light", "dark" or "oled"), "-" and a family. The style
// sheet (themes.css) holds a palette per id; the dialog offers the families as swatches.

export type ThemeVariant = 'light' | 'dark' | 'oled';

export interface ThemeFamily {
  id: string;
  label: string;
  accent: string;
  light: { bg: string; text: string };
  dark: { bg: string; text: string };
}

// The swatches of the dialog, in their order.
export const kThemeFamilies: readonly ThemeFamily[] = [
  family('slate', 'Slate', '#4c5699', '#f4f5f7', '#1f2329', '#0f1013', '#f2f3f5'),
  family('nord', 'Nord', '#5e81ac', '#eceff4', '#2e3440', '#2e3440', '#eceff4'),
  family('midnight', 'Midnight', '#3060e8', '#f0f4fe', '#1a1b26', '#1a1b26', '#c0caf5'),
  family('dracula', 'Dracula', '#9444d6', '#f6f3fc', '#282a36', '#282a36', '#f8f8f2'),
  family('sepia', 'Sepia', '#a0522d', '#fcfaf2', '#433422', '#1e1b18', '#efebe4'),
  family('evergreen', 'Evergreen', '#2d6a4f', '#f1f7f4', '#1c2e24', '#0f1a14', '#e2e8e6'),
  family('amber', 'Amber', '#d35400', '#fffdf5', '#3d321d', '#1a130f', '#fdf5f0'),
  family('sakura', 'Sakura', '#d87093', '#fff0f5', '#5c2c3a', '#1f1619', '#ffd1dc'),
  family('terra', 'Terra', '#e8612f', '#f2f1ec', '#3a362e', '#1e1d1a', '#eceae5'),
  family('indigo', 'Indigo', '#56568c', '#f2f1ec', '#3a362e', '#1e1d1a', '#eceae5'),
  family('sage', 'Sage', '#75894d', '#f2f1ec', '#3a362e', '#1e1d1a', '#eceae5'),
];

function family(
  id: string,
  label: string,
  accent: string,
  lightBg: string,
  lightText: string,
  darkBg: string,
  darkText: string,
): ThemeFamily {
  return { id, label, accent, light: { bg: lightBg, text: lightText }, dark: { bg: darkBg, text: darkText } };
}

// Every family with a palette in the style sheet, in its three modes.
export const kPaletteFamilies = [
  'slate',
  'nord',
  'midnight',
  'dracula',
  'sepia',
  'evergreen',
  'amber',
  'sakura',
  'sage',
  'heron',
  'terra',
  'indigo',
] as const;

export const kThemeIds: readonly string[] = kPaletteFamilies.flatMap((name) =>
  (['light', 'dark', 'oled'] as const).map((mode) => `${mode}-${name}`),
);

export const kDefaultLightTheme = 'light-slate';
export const kDefaultDarkTheme = 'dark-slate';

export function variantOf(theme: string): ThemeVariant | null {
  const match = /^(light|dark|oled)-/.exec(theme);
  return match ? (match[1] as ThemeVariant) : null;
}

export function isLightTheme(theme: string): boolean {
  return theme.startsWith('light-');
}

// The same family in another mode; a theme without a mode part gets one.
export function withVariant(theme: string, variant: ThemeVariant): string {
  const family = variantOf(theme) === null ? theme : theme.slice(theme.indexOf('-') + 1);
  return `${variant}-${family}`;
}

export function familyOf(theme: string): string {
  return variantOf(theme) === null ? theme : theme.slice(theme.indexOf('-') + 1);
}

const kNamedFamilies: Record<string, [string, string, string]> = {
  heron: ['Heron Light', 'Heron Dark', 'OLED Heron'],
  slate: ['Daylight', 'Slate', 'OLED Slate'],
  midnight: ['Neon Morning', 'Midnight', 'OLED Midnight'],
  dracula: ['Daylight Dracula', 'Dracula', 'OLED Dracula'],
};

// An id without a name is shown as itself.
export function themeDisplayName(theme: string): string {
  const variant = variantOf(theme);
  if (variant === null) return theme;
  const name = familyOf(theme);
  const index = variant === 'light' ? 0 : variant === 'dark' ? 1 : 2;
  const named = kNamedFamilies[name];
  if (named) return named[index];
  const label = kThemeFamilies.find((entry) => entry.id === name)?.label;
  if (!label) return theme;
  return [`${label} Light`, `${label} Dark`, `OLED ${label}`][index];
}
