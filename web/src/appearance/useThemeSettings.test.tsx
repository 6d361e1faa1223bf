import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { getDictionary } from '../i18n/language';
import { useThemeSettings } from './useThemeSettings';

// A media query whose answer the test turns.
class DarkQuery extends EventTarget {
  matches = false;
  set(dark: boolean) {
    this.matches = dark;
    this.dispatchEvent(new Event('change'));
  }
}

let query: DarkQuery;
let root: Root;
let host: HTMLElement;

beforeEach(() => {
  (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
  query = new DarkQuery();
  window.matchMedia = (() => query) as unknown as typeof window.matchMedia;
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});

afterEach(() => {
  act(() => root.unmount());
  host.remove();
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
});

function Probe() {
  useThemeSettings(getDictionary('EN'));
  return null;
}

describe('the theme in effect', () => {
  it('follows the system to OLED Slate at once in "system" mode with OLED on', () => {
    localStorage.setItem('nx_pv_oled', '1');
    act(() => root.render(<Probe />));
    expect(document.documentElement.getAttribute('data-theme')).toBe('light-slate');
    act(() => query.set(true));
    expect(document.documentElement.getAttribute('data-theme')).toBe('oled-slate');
    expect(localStorage.getItem('nx_boot_theme')).toBe('oled-slate');
    act(() => query.set(false));
    expect(document.documentElement.getAttribute('data-theme')).toBe('light-slate');
  });

  it('applies the dark slot while the system is dark and stores the settings', () => {
    localStorage.setItem(
      'nx_pv_custom_dark',
      '{"name":"Night","accent":"#22c55e","bgType":"dark","bgColor":"#1a1b26"}',
    );
    query.matches = true;
    act(() => root.render(<Probe />));
    const style = document.documentElement.style;
    expect(style.getPropertyValue('--accent')).toBe('#22c55e');
    expect(style.getPropertyValue('--bg-secondary')).toBe('#23242e');
    expect(localStorage.getItem('nx_pv_mode')).toBe('system');
    act(() => query.set(false));
    expect(style.getPropertyValue('--accent')).toBe('');
    expect(document.documentElement.hasAttribute('data-theme-color-type')).toBe(false);
  });
});
