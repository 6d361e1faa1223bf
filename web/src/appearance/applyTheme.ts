// Puts a theme and a custom style on the page: the palette by the root's data-theme, and the
// style's accent and background as variables on the root element over the palette's.
import { writeSetting } from '../settings';
import { darken, lighten, luminance, normalColour, withOpacity } from './colour';
import type { StyleSlot } from './model';

export const kAccentVariables = ['--accent', '--accent-hover', '--accent-glow', '--row-selected'] as const;
export const kBackgroundVariables = [
  '--bg-primary',
  '--bg-secondary',
  '--bg-tertiary',
  '--bg-hover',
  '--border-color',
  '--bg-translucent',
  '--glass-bg',
  '--glass-border',
  '--text-primary',
  '--text-secondary',
  '--text-muted',
] as const;

export type ColorType = 'light' | 'dark';

export interface StyleOverrides {
  variables: Record<string, string>;
  // Set only while a custom background applies.
  colorType: ColorType | null;
}

const kSteps = [0.04, 0.08, 0.12, 0.18];
const kWhite = { r: 255, g: 255, b: 255 };
const kBlack = { r: 0, g: 0, b: 0 };

export function styleOverrides(style: StyleSlot | null, systemDark: boolean): StyleOverrides {
  const variables: Record<string, string> = {};
  const accent = normalColour(style?.accent);
  if (accent !== null) {
    variables['--accent'] = accent;
    variables['--accent-hover'] = darken(accent, 0.12);
    variables['--accent-glow'] = withOpacity(accent, 0.15);
    variables['--row-selected'] = withOpacity(accent, 0.18);
  }
  const background = normalColour(style?.bgColor);
  if (style === null || background === null) return { variables, colorType: null };

  const type = style.bgType === 'auto' ? (systemDark ? 'dark' : 'light') : style.bgType;
  const base = type === 'light' || type === 'dark' ? background : '#000000';
  let colorType: ColorType;
  if (type === 'oled') {
    Object.assign(variables, {
      '--bg-primary': '#000000',
      '--bg-secondary': '#0a0a0a',
      '--bg-tertiary': '#121212',
      '--bg-hover': '#1c1c1c',
      '--border-color': '#242424',
      '--bg-translucent': withOpacity(kWhite, 0.02),
      '--glass-bg': withOpacity(kBlack, 0.8),
      '--glass-border': withOpacity(kWhite, 0.04),
    });
    colorType = 'dark';
  } else {
    const step = type === 'light' ? darken : lighten;
    const [secondary, tertiary, hover, border] = kSteps.map((f) => step(base, f));
    Object.assign(variables, {
      '--bg-primary': base,
      '--bg-secondary': secondary,
      '--bg-tertiary': tertiary,
      '--bg-hover': hover,
      '--border-color': border,
    });
    if (type === 'light') {
      variables['--bg-translucent'] = withOpacity(kWhite, 0.08);
      variables['--glass-bg'] = withOpacity(kWhite, 0.4);
      variables['--glass-border'] = withOpacity(kWhite, 0.2);
    } else {
      variables['--bg-translucent'] = withOpacity(kBlack, 0.15);
      variables['--glass-bg'] = withOpacity({ r: 15, g: 15, b: 25 }, 0.5);
      variables['--glass-border'] = withOpacity(kWhite, 0.04);
    }
    colorType = type;
  }
  const lightBase = luminance(base) > 0.5;
  variables['--text-primary'] = lightBase ? '#1f2329' : '#f2f3f5';
  variables['--text-secondary'] = lightBase ? '#5a616c' : '#949ba4';
  variables['--text-muted'] = lightBase ? '#8a919c' : '#6a6f77';
  return { variables, colorType };
}

// The theme and the style on `root`; the theme is kept for the boot script of the next start.
export function applyAppearance(root: HTMLElement, theme: string, style: StyleSlot | null, systemDark: boolean) {
  const { variables, colorType } = styleOverrides(style, systemDark);
  for (const name of [...kAccentVariables, ...kBackgroundVariables]) {
    const value = variables[name];
    if (value === undefined) root.style.removeProperty(name);
    else root.style.setProperty(name, value);
  }
  if (colorType === null) root.removeAttribute('data-theme-color-type');
  else root.setAttribute('data-theme-color-type', colorType);
  root.setAttribute('data-theme', theme);
  writeSetting('nx_boot_theme', theme);
}
