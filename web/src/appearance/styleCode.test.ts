import { describe, expect, it } from 'vitest';
import { decodeStyleCode, encodeStyleCode } from './styleCode';

describe('style codes', () => {
  it('encodes a style and decodes it back to the same fields', () => {
    const style = {
      theme: 'dark-slate',
      accent: '#858bba',
      bgMode: 'dark' as const,
      bgColor: '#1a1b26',
      slot: 'dark' as const,
    };
    const code = encodeStyleCode(style);
    expect(code).toBe('NXT-dark_slate-858bba-D-1a1b26-D');
    expect(decodeStyleCode(code)).toEqual(style);
  });

  it('writes missing colours and slot as none and N', () => {
    expect(encodeStyleCode({ theme: 'oled-nord', accent: null, bgMode: 'theme', bgColor: null, slot: null })).toBe(
      'NXT-oled_nord-none-T-none-N',
    );
  });

  it.each([
    [
      'NXT-light_sepia-ABC-L-none',
      { theme: 'light-sepia', accent: '#aabbcc', bgMode: 'light', bgColor: null, slot: null },
    ],
    [
      'light_sage--X-fcfaf2-L',
      { theme: 'light-sage', accent: null, bgMode: 'theme', bgColor: '#fcfaf2', slot: 'light' },
    ],
    [
      'NXT-oled_heron-3b82f6-O-#000-Q',
      { theme: 'oled-heron', accent: '#3b82f6', bgMode: 'oled', bgColor: '#000000', slot: null },
    ],
  ])('decodes %s', (code, style) => expect(decodeStyleCode(code)).toEqual(style));

  it.each([
    'NXT-sepia',
    'NXT-dark_slate-858bba-D',
    'NXT-sepia-858bba-D-none-D',
    'NXT-slate_dark-858bba-D-none-D',
    'NXT-dark_slate-url(https://x.example/a.png)-D-none-D',
    'NXT-dark_slate-858bba-D-1a1b26;background:url(x)-D',
    'NXT-dark_slate-red-D-none-D',
    'NXT-dark_slate-858bb-D-none-D',
    'NXT-dark_slate-858bba-D-var(--accent)-D',
  ])('refuses %s', (code) => expect(decodeStyleCode(code)).toBeNull());
});
