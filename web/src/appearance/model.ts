// The appearance model: mode, preferred themes, OLED, the light and dark slots, the style library
// and the style being edited, with what follows from them and every change the dialog makes.
// Plain functions over plain values; useThemeSettings holds the state.
import { luminance, normalColour } from './colour';
import { isLightTheme, themeDisplayName, variantOf, withVariant } from './themes';

export type ThemeMode = 'system' | 'light' | 'dark';
export type BgType = 'auto' | 'light' | 'dark' | 'oled';
export type BgMode = 'theme' | 'light' | 'dark' | 'oled';
export type SlotKind = 'light' | 'dark';

// A custom style of one mode.
export interface StyleSlot {
  name: string;
  accent: string | null;
  bgType: BgType;
  bgColor: string | null;
}

// A saved style of the library.
export interface StylePreset {
  id: string;
  name: string;
  theme: string;
  accent: string | null;
  bgMode: BgMode;
  bgColor: string | null;
  slot: SlotKind | null;
}

export interface AppearanceSettings {
  mode: ThemeMode;
  prefLight: string;
  prefDark: string;
  oled: boolean;
  lightSlot: StyleSlot | null;
  darkSlot: StyleSlot | null;
  library: StylePreset[];
}

export interface AppearanceState extends AppearanceSettings {
  // The style the dialog is editing; while there is one it applies instead of the active slot.
  edited: StyleSlot | null;
}

// The name an edited style gets when the dialog creates it.
export const kEditedStyleName = 'Мой стиль';

export const kLightShades = ['#fcfaf2', '#faf4ed', '#fdf6e3', '#f4f0ec', '#f5f5f5', '#ffffff'] as const;
export const kDarkShades = ['#1a130f', '#1e1b18', '#1a1b26', '#0f1013', '#17181c', '#000000'] as const;

export function darkInEffect(mode: ThemeMode, systemDark: boolean): boolean {
  return mode === 'dark' || (mode === 'system' && systemDark);
}

export function resolvedTheme(settings: AppearanceSettings, systemDark: boolean): string {
  if (!darkInEffect(settings.mode, systemDark)) return settings.prefLight;
  return settings.oled ? withVariant(settings.prefDark, 'oled') : settings.prefDark;
}

export function activeSlotKind(settings: AppearanceSettings, systemDark: boolean): SlotKind {
  return darkInEffect(settings.mode, systemDark) ? 'dark' : 'light';
}

export function slotOf(settings: AppearanceSettings, kind: SlotKind): StyleSlot | null {
  return kind === 'dark' ? settings.darkSlot : settings.lightSlot;
}

export function activeSlot(settings: AppearanceSettings, systemDark: boolean): StyleSlot | null {
  return slotOf(settings, activeSlotKind(settings, systemDark));
}

function withSlot<T extends AppearanceSettings>(settings: T, kind: SlotKind, slot: StyleSlot | null): T {
  return kind === 'dark' ? { ...settings, darkSlot: slot } : { ...settings, lightSlot: slot };
}

// The slot a style belongs in when it names none.
export function slotOfStyle(style: Pick<StylePreset, 'bgColor' | 'bgMode' | 'theme'>): SlotKind {
  if (normalColour(style.bgColor) !== null) return luminance(style.bgColor) >= 0.5 ? 'light' : 'dark';
  if (style.bgMode === 'light') return 'light';
  if (style.bgMode === 'dark' || style.bgMode === 'oled') return 'dark';
  return isLightTheme(style.theme) ? 'light' : 'dark';
}

export function presetSlot(preset: StylePreset): SlotKind {
  return preset.slot ?? slotOfStyle(preset);
}

export function randomId(): string {
  const bytes = new Uint8Array(7);
  crypto.getRandomValues(bytes);
  return [...bytes].map((byte) => (byte % 36).toString(36)).join('');
}

// --- Mode and swatches -------------------------------------------------------------------------

// The mode changes, and the dialog goes on editing the slot that then applies.
export function chooseMode(state: AppearanceState, mode: ThemeMode, systemDark: boolean): AppearanceState {
  const next = { ...state, mode };
  const slot = activeSlot(next, systemDark);
  return { ...next, edited: slot ? { ...slot } : null };
}

export function chooseSwatch(state: AppearanceState, family: string, kind: SlotKind): AppearanceState {
  const next =
    kind === 'light'
      ? { ...state, prefLight: `light-${family}`, mode: 'light' as const }
      : { ...state, prefDark: `dark-${family}`, mode: 'dark' as const };
  return { ...withSlot(next, kind, null), edited: null };
}

// Whether a swatch is the theme in effect (OLED counting as dark).
export function swatchActive(theme: string, family: string, kind: SlotKind): boolean {
  if (kind === 'light') return theme === `light-${family}`;
  return theme === `dark-${family}` || theme === `oled-${family}`;
}

// --- The edited style --------------------------------------------------------------------------

// Changes the edited style, starting from the style in effect (or a new one) when there is none.
export function editStyle(
  state: AppearanceState,
  systemDark: boolean,
  change: (style: StyleSlot) => StyleSlot | null,
): AppearanceState {
  const base = state.edited ??
    activeSlot(state, systemDark) ?? { name: kEditedStyleName, accent: null, bgType: 'auto', bgColor: null };
  return { ...state, edited: change({ ...base, name: base.name || kEditedStyleName }) };
}

export function withAccent(style: StyleSlot, colour: string): StyleSlot {
  const accent = normalColour(colour);
  return accent === null ? style : { ...style, accent };
}

export function withoutAccent(style: StyleSlot): StyleSlot | null {
  return style.bgColor === null ? null : { ...style, accent: null };
}

export function backgroundFromTheme(style: StyleSlot): StyleSlot | null {
  return style.accent === null ? null : { name: style.name, accent: style.accent, bgType: 'auto', bgColor: null };
}

export function withBackgroundType(style: StyleSlot, bgType: Exclude<BgType, 'auto'>): StyleSlot {
  // OLED offers no shades to pick from: it brings its black along.
  const bgColor = bgType === 'oled' && style.bgColor === null ? '#000000' : style.bgColor;
  return { ...style, bgType, bgColor };
}

// A picked background decides its type: one of the light shades is light, black is OLED, any
// other colour dark, however bright.
export function withBackgroundColour(style: StyleSlot, colour: string): StyleSlot {
  const bgColor = normalColour(colour);
  if (bgColor === null) return style;
  let bgType: BgType;
  if ((kLightShades as readonly string[]).includes(bgColor)) bgType = 'light';
  else if (bgColor === '#000000') bgType = 'oled';
  else bgType = 'dark';
  return { ...style, bgType, bgColor };
}

// What is kept of the state: the edited style is the one in effect, so it is kept as the slot of
// the mode in effect and is still there after a restart.
export function keptSettings(state: AppearanceState, systemDark: boolean): AppearanceSettings {
  if (state.edited === null) return state;
  return withSlot(state, activeSlotKind(state, systemDark), state.edited);
}

// --- Slots and the library ---------------------------------------------------------------------

export function clearSlot(state: AppearanceState, kind: SlotKind, systemDark: boolean): AppearanceState {
  const next = withSlot(state, kind, null);
  return activeSlotKind(state, systemDark) === kind ? { ...next, edited: null } : next;
}

export function applyPreset(state: AppearanceState, preset: StylePreset): AppearanceState {
  let next: AppearanceState = { ...state };
  const variant = variantOf(preset.theme);
  if (variant === 'light') next.prefLight = preset.theme;
  else if (variant === 'oled') next = { ...next, prefDark: withVariant(preset.theme, 'dark'), oled: true };
  else next.prefDark = preset.theme;
  const kind = presetSlot(preset);
  const slot: StyleSlot = {
    name: preset.name,
    accent: preset.accent,
    bgType: preset.bgMode === 'theme' ? 'auto' : preset.bgMode,
    bgColor: preset.bgColor,
  };
  return { ...withSlot(next, kind, slot), mode: kind, edited: null };
}

export function presetApplied(state: AppearanceSettings, preset: StylePreset): boolean {
  return slotOf(state, presetSlot(preset))?.name === preset.name;
}

export type SaveTarget = 'auto' | SlotKind;

export type SaveOutcome = { ok: true; state: AppearanceState; preset: StylePreset } | { ok: false; duplicate: string };

// The first "Style #n" that no saved style uses.
export function freeStyleName(library: readonly StylePreset[], base: string): string {
  const taken = new Set(library.map((preset) => preset.name.toLowerCase()));
  for (let n = 1; ; n += 1) {
    const name = `${base} #${n}`;
    if (!taken.has(name.toLowerCase())) return name;
  }
}

export function savePreset(
  state: AppearanceState,
  systemDark: boolean,
  typedName: string,
  target: SaveTarget,
  baseName: string,
  id: string = randomId(),
): SaveOutcome {
  const name = typedName.trim() || freeStyleName(state.library, baseName);
  if (state.library.some((preset) => preset.name.toLowerCase() === name.toLowerCase()))
    return { ok: false, duplicate: name };
  const edited = state.edited;
  const bgColor = edited?.bgColor ?? null;
  const bgMode: BgMode =
    bgColor === null ? 'theme' : edited?.bgType === 'light' ? 'light' : edited?.bgType === 'oled' ? 'oled' : 'dark';
  const theme = resolvedTheme(state, systemDark);
  const draft = { theme, accent: edited?.accent ?? null, bgMode, bgColor };
  const preset: StylePreset = { id, name, ...draft, slot: target === 'auto' ? slotOfStyle(draft) : target };
  return { ok: true, state: { ...state, library: [...state.library, preset] }, preset };
}

export function addImported(state: AppearanceState, style: Omit<StylePreset, 'id' | 'name'>, importName: string) {
  const preset: StylePreset = { ...style, id: randomId(), name: `${importName} ${themeDisplayName(style.theme)}` };
  return { ...state, library: [...state.library, preset] };
}

export function deletePreset(state: AppearanceState, id: string): AppearanceState {
  return { ...state, library: state.library.filter((preset) => preset.id !== id) };
}
