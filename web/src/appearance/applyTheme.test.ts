import { afterEach, describe, expect, it } from 'vitest';
import { applyAppearance, styleOverrides } from './applyTheme';
import { darken, lighten, luminance } from './colour';

afterEach(() => {
  document.documentElement.removeAttribute('style');
  localStorage.clear();
});

const slot = (accent: string | null, bgType: 'auto' | 'light' | 'dark' | 'oled', bgColor: string | null) => ({
  name: 'Mine',
  accent,
  bgType,
  bgColor,
});

describe('colour arithmetic', () => {
  it.each([
    ['#1a1b26', 0.04, '#23242e'],
    ['#fff', 0.5, '#ffffff'],
    ['#000000', 0.18, '#2d2d2d'],
  ])('lightens %s by %f to %s', (colour, f, out) => expect(lighten(colour, f)).toBe(out));

  it.each([
    ['#fcfaf2', 0.04, '#f1f0e8'],
    ['#ffffff', 0.12, '#e0e0e0'],
    ['#fafafa', 0.2, '#c8c8c8'],
  ])('darkens %s by %f to %s', (colour, f, out) => expect(darken(colour, f)).toBe(out));

  it('leaves an unreadable colour as it is and gives it the middle luminance', () => {
    expect(darken('url(x)', 0.1)).toBe('url(x)');
    expect(luminance('url(x)')).toBe(0.5);
    expect(luminance('#ffffff')).toBe(1);
  });
});

describe('applying a style', () => {
  it('lightens a dark background step by step and takes light text', () => {
    const { variables, colorType } = styleOverrides(slot(null, 'dark', '#1a1b26'), false);
    expect(colorType).toBe('dark');
    expect(variables['--bg-primary']).toBe('#1a1b26');
    expect(variables['--bg-secondary']).toBe('#23242e');
    expect(variables['--border-color']).toBe(lighten('#1a1b26', 0.18));
    expect(variables['--text-primary']).toBe('#f2f3f5');
    expect(variables['--text-secondary']).toBe('#949ba4');
    expect(variables['--text-muted']).toBe('#6a6f77');
    expect(variables['--glass-bg']).toBe('rgba(15, 15, 25, 0.5)');
    expect(variables['--accent']).toBeUndefined();
  });

  it('darkens a light background and takes dark text', () => {
    const { variables, colorType } = styleOverrides(slot('#f97316', 'light', '#fcfaf2'), true);
    expect(colorType).toBe('light');
    expect(variables['--bg-tertiary']).toBe(darken('#fcfaf2', 0.08));
    expect(variables['--text-primary']).toBe('#1f2329');
    expect(variables['--accent']).toBe('#f97316');
    expect(variables['--accent-hover']).toBe(darken('#f97316', 0.12));
    expect(variables['--accent-glow']).toBe('rgba(249, 115, 22, 0.15)');
    expect(variables['--row-selected']).toBe('rgba(249, 115, 22, 0.18)');
  });

  it.each([
    [false, 'light', '#1a1b26'],
    [true, 'dark', '#1a1b26'],
  ])('takes "auto" by the system (dark: %s) as %s', (systemDark, type, colour) => {
    const { variables, colorType } = styleOverrides(slot(null, 'auto', colour), systemDark);
    expect(colorType).toBe(type);
    expect(variables['--bg-secondary']).toBe(type === 'light' ? darken(colour, 0.04) : lighten(colour, 0.04));
  });

  it('draws OLED in fixed blacks whatever the colour', () => {
    const { variables, colorType } = styleOverrides(slot(null, 'oled', '#334455'), false);
    expect(colorType).toBe('dark');
    expect([variables['--bg-primary'], variables['--bg-secondary'], variables['--border-color']]).toEqual([
      '#000000',
      '#0a0a0a',
      '#242424',
    ]);
    expect(variables['--text-primary']).toBe('#f2f3f5');
  });

  it('lets no colour that is not hexadecimal through', () => {
    const { variables, colorType } = styleOverrides(slot('red;x:url(a)', 'dark', 'url(b)'), false);
    expect(variables).toEqual({});
    expect(colorType).toBeNull();
  });

  it('sets and removes the variables on the root element and keeps the theme for the next start', () => {
    const root = document.documentElement;
    applyAppearance(root, 'dark-nord', slot('#22c55e', 'dark', '#1a1b26'), false);
    expect(root.getAttribute('data-theme')).toBe('dark-nord');
    expect(root.getAttribute('data-theme-color-type')).toBe('dark');
    expect(root.style.getPropertyValue('--accent')).toBe('#22c55e');
    expect(root.style.getPropertyValue('--bg-secondary')).toBe('#23242e');
    expect(localStorage.getItem('nx_boot_theme')).toBe('dark-nord');

    applyAppearance(root, 'light-sepia', slot('#22c55e', 'auto', null), false);
    expect(root.hasAttribute('data-theme-color-type')).toBe(false);
    expect(root.style.getPropertyValue('--bg-secondary')).toBe('');
    expect(root.style.getPropertyValue('--accent')).toBe('#22c55e');

    applyAppearance(root, 'light-sepia', null, false);
    expect(root.style.getPropertyValue('--accent')).toBe('');
    expect(localStorage.getItem('nx_boot_theme')).toBe('light-sepia');
  });
});
