// Style codes: a saved style as one line of text beginning "NXT-", to exchange styles.
//   NXT-{theme with "_" for "-"}-{accent or none}-{L|O|D|T}-{background or none}-{L|D|N}
// A code comes from outside: its colours are accepted only as 3 or 6 hexadecimal digits.
import { normalColour } from './colour';
import type { BgMode, SlotKind, StylePreset } from './model';
import { variantOf } from './themes';

const kBgModeLetters: Record<BgMode, string> = { light: 'L', oled: 'O', dark: 'D', theme: 'T' };

function colourPart(colour: string | null): string {
  const normal = normalColour(colour);
  return normal === null ? 'none' : normal.slice(1);
}

export function encodeStyleCode(style: Pick<StylePreset, 'theme' | 'accent' | 'bgMode' | 'bgColor' | 'slot'>): string {
  const slot = style.slot === 'light' ? 'L' : style.slot === 'dark' ? 'D' : 'N';
  return [
    'NXT',
    style.theme.replaceAll('-', '_'),
    colourPart(style.accent),
    kBgModeLetters[style.bgMode],
    colourPart(style.bgColor),
    slot,
  ].join('-');
}

export type DecodedStyle = Omit<StylePreset, 'id' | 'name'>;

// Empty or "none" is no colour; a part that is not a colour makes the code invalid (undefined).
function decodeColour(part: string): string | null | undefined {
  if (part === '' || part === 'none') return null;
  return normalColour(part) ?? undefined;
}

// The style of a code, without id or name; null for an invalid code.
export function decodeStyleCode(code: string): DecodedStyle | null {
  const parts = (code.startsWith('NXT-') ? code.slice(4) : code).split('-');
  if (parts.length < 4) return null;
  const theme = parts[0].replaceAll('_', '-');
  if (variantOf(theme) === null) return null;
  const accent = decodeColour(parts[1]);
  const bgColor = decodeColour(parts[3]);
  if (accent === undefined || bgColor === undefined) return null;
  const bgMode: BgMode = parts[2] === 'L' ? 'light' : parts[2] === 'O' ? 'oled' : parts[2] === 'D' ? 'dark' : 'theme';
  const slot: SlotKind | null = parts[4] === 'L' ? 'light' : parts[4] === 'D' ? 'dark' : null;
  return { theme, accent, bgMode, bgColor, slot };
}
