// Colours as the appearance settings hold them: "#" and six lower-case hexadecimal digits. Text
// from outside (stored slots and styles, imported codes, typed fields) becomes a colour only
// through parseColour, so nothing else ever reaches the style sheet.

export interface Rgb {
  r: number;
  g: number;
  b: number;
}

// 3 or 6 hexadecimal digits, "#" optional; anything else is no colour.
export function parseColour(text: unknown): Rgb | null {
  if (typeof text !== 'string') return null;
  const match = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(text.trim());
  if (!match) return null;
  let digits = match[1];
  if (digits.length === 3) digits = [...digits].map((digit) => digit + digit).join('');
  const value = parseInt(digits, 16);
  return { r: (value >> 16) & 0xff, g: (value >> 8) & 0xff, b: value & 0xff };
}

export function hexOf({ r, g, b }: Rgb): string {
  return '#' + [r, g, b].map((channel) => channel.toString(16).padStart(2, '0')).join('');
}

// The colour in its one stored form, or null.
export function normalColour(text: unknown): string | null {
  const rgb = parseColour(text);
  return rgb ? hexOf(rgb) : null;
}

function channel(value: number): number {
  // The epsilon keeps products such as 250 × 0.8 from flooring one below.
  return Math.min(255, Math.max(0, Math.floor(value + 1e-9)));
}

// Each channel times 1 - f, rounded down; an unreadable colour is left as it is.
export function darken(colour: string, f: number): string {
  const rgb = parseColour(colour);
  if (!rgb) return colour;
  return hexOf({ r: channel(rgb.r * (1 - f)), g: channel(rgb.g * (1 - f)), b: channel(rgb.b * (1 - f)) });
}

// Each channel plus (255 - channel) × f, rounded down; an unreadable colour is left as it is.
export function lighten(colour: string, f: number): string {
  const rgb = parseColour(colour);
  if (!rgb) return colour;
  const up = (value: number) => channel(value + (255 - value) * f);
  return hexOf({ r: up(rgb.r), g: up(rgb.g), b: up(rgb.b) });
}

export function withOpacity(colour: string | Rgb, opacity: number): string {
  const rgb = typeof colour === 'string' ? parseColour(colour) : colour;
  if (!rgb) return typeof colour === 'string' ? colour : '';
  return `rgba(${rgb.r}, ${rgb.g}, ${rgb.b}, ${opacity})`;
}

// 0.299 R + 0.587 G + 0.114 B over channels of 0..1; 0.5 for a malformed colour.
export function luminance(colour: unknown): number {
  const rgb = parseColour(colour);
  if (!rgb) return 0.5;
  return (0.299 * rgb.r + 0.587 * rgb.g + 0.114 * rgb.b) / 255;
}

// Hue in degrees, saturation and lightness in percent.
export function hslColour(hue: number, saturation: number, lightness: number): string {
  const s = saturation / 100;
  const l = lightness / 100;
  const a = s * Math.min(l, 1 - l);
  const at = (n: number) => {
    const k = (n + hue / 30) % 12;
    return Math.round(255 * (l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
  };
  return hexOf({ r: at(0), g: at(8), b: at(4) });
}
