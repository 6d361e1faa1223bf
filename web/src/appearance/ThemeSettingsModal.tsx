// The appearance dialog: the status of what applies, the built-in themes, custom styles with
// the style library and style codes, and the two scales. Closes on Escape, its close button or a
// click outside.
import { useEffect, useRef, useState, type CSSProperties, type KeyboardEvent, type ReactNode } from 'react';
import { fill, type Dictionary } from '../i18n/language';
import { hslColour, normalColour } from './colour';
import {
  addImported,
  applyPreset,
  backgroundFromTheme,
  chooseMode,
  chooseSwatch,
  clearSlot,
  deletePreset,
  editStyle,
  kDarkShades,
  kLightShades,
  presetApplied,
  savePreset,
  swatchActive,
  withAccent,
  withBackgroundColour,
  withBackgroundType,
  withoutAccent,
  type SaveTarget,
  type SlotKind,
  type StylePreset,
  type StyleSlot,
  type ThemeMode,
} from './model';
import { kFontScaleRange, kFontScaleSteps, kUiScaleRange, kUiScaleSteps } from './scale';
import { decodeStyleCode, encodeStyleCode } from './styleCode';
import { kThemeFamilies, themeDisplayName, withVariant } from './themes';
import type { ThemeSettings } from './useThemeSettings';
import type { Scale } from './useScale';
import { Icon } from '../icons/Icon';
import type { IconName } from '../icons/glyphs';

const kMessageMs = 4000;
const kAccentDots = [
  '#e11d48',
  '#f43f5e',
  '#ff6b6b',
  '#f97316',
  '#f59e0b',
  '#eab308',
  '#22c55e',
  '#10b981',
  '#14b8a6',
  '#3b82f6',
  '#2563eb',
  '#8b5cf6',
];
const kDefaultAccentPick = '#9444d6';
const kDefaultBackgroundPick = '#12131a';
const kPreviewBackground = '#f4f0ec';
const kPreviewAccent = '#4c5699';
const kSixDigits = /^#?[0-9a-f]{6}$/i;

const kModes: [ThemeMode, string, IconName][] = [
  ['light', 'themeLight', 'sun'],
  ['dark', 'themeDark', 'moon'],
  ['system', 'themeSystem', 'monitor'],
];

type Tab = 'standard' | 'custom';

interface Message {
  text: string;
  error: boolean;
}

export interface ThemeSettingsModalProps {
  dictionary: Dictionary;
  settings: ThemeSettings;
  scale: Scale;
  onClose: () => void;
}

// The hint names the "Save" button by its picture: drawn as the save icon, not as the emoji the
// text carries, which a desktop without an emoji font shows as an empty box.
function withSaveIcon(text: string): ReactNode {
  const parts = text.split('💾');
  return parts.flatMap((part, index) => (index === 0 ? [part] : [<Icon key={index} name="save" />, part]));
}

// A small picture of a style: its background with a dot of its accent.
function StylePreview({ bgColor, accent }: { bgColor: string | null; accent: string | null }) {
  const style: CSSProperties = { background: normalColour(bgColor) ?? kPreviewBackground };
  const dot: CSSProperties = { background: normalColour(accent) ?? kPreviewAccent };
  return (
    <span className="theme-preview" style={style}>
      <span className="theme-preview-dot" style={dot} />
    </span>
  );
}

export function ThemeSettingsModal({ dictionary: d, settings, scale, onClose }: ThemeSettingsModalProps) {
  const { state, theme, dark, style, update } = settings;
  const [tab, setTab] = useState<Tab>('standard');
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    box.current?.focus();
  }, []);

  const onKeyDown = (event: KeyboardEvent) => {
    event.stopPropagation();
    if (event.key === 'Escape') {
      event.preventDefault();
      onClose();
    }
  };

  const activeKind: SlotKind = dark ? 'dark' : 'light';
  const darkPrefName = state.darkSlot
    ? state.darkSlot.name
    : state.oled
      ? `${themeDisplayName(withVariant(state.prefDark, 'oled'))} (OLED)`
      : themeDisplayName(state.prefDark);
  const prefRows: [SlotKind, IconName, string][] = [
    ['light', 'sun', state.lightSlot ? state.lightSlot.name : themeDisplayName(state.prefLight)],
    ['dark', 'moon', darkPrefName],
  ];

  return (
    <div className="theme-backdrop" onMouseDown={onClose}>
      <div
        className="theme-modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby="theme-status-title"
        tabIndex={-1}
        ref={box}
        onKeyDown={onKeyDown}
        onMouseDown={(event) => event.stopPropagation()}
      >
        <div className="theme-modal-head">
          <h2 id="theme-status-title" className="theme-title">
            {d.themeStatus}
          </h2>
          <button type="button" className="btn btn-icon theme-close" aria-label={d.close} onClick={onClose}>
            <Icon name="close" />
          </button>
        </div>

        <section className="theme-status">
          <p className="theme-active" data-testid="theme-active">
            {d.themeActive}: <strong>{themeDisplayName(theme)}</strong>
            {style && (
              <>
                {' · '}
                {d.themeCustomStyle} «{style.name}»
              </>
            )}
          </p>
          <div className="theme-modes">
            {kModes.map(([mode, label, icon]) => (
              <button
                key={mode}
                type="button"
                className={`btn${state.mode === mode ? ' active' : ''}`}
                data-mode={mode}
                aria-pressed={state.mode === mode}
                onClick={() => update((current, systemDark) => chooseMode(current, mode, systemDark))}
              >
                <Icon name={icon} />
                {d[label]}
              </button>
            ))}
          </div>
          <ul className="theme-prefs">
            {prefRows.map(([kind, icon, name]) => (
              <li key={kind} className="theme-pref" data-pref={kind}>
                <Icon name={icon} />
                <span className="theme-pref-name">{name}</span>
                <span className={`theme-tag${kind === activeKind ? ' active' : ''}`}>
                  {kind === activeKind ? d.themeActiveTag : d.themeSavedTag}
                </span>
              </li>
            ))}
          </ul>
        </section>

        <div className="tabs theme-tabs" role="tablist">
          {(
            [
              ['standard', 'themeTabStandard'],
              ['custom', 'themeTabCustom'],
            ] as const
          ).map(([name, label]) => (
            <button
              key={name}
              type="button"
              role="tab"
              data-theme-tab={name}
              aria-selected={tab === name}
              className={`tab${tab === name ? ' active' : ''}`}
              onClick={() => setTab(name)}
            >
              {d[label]}
            </button>
          ))}
        </div>

        {tab === 'standard' ? (
          <StandardTab dictionary={d} settings={settings} />
        ) : (
          <CustomTab dictionary={d} settings={settings} />
        )}

        <ScaleSection dictionary={d} scale={scale} />
      </div>
    </div>
  );
}

function StandardTab({ dictionary: d, settings }: { dictionary: Dictionary; settings: ThemeSettings }) {
  const { state, theme, update } = settings;
  return (
    <section className="theme-standard">
      <label className="theme-switch">
        <input
          type="checkbox"
          role="switch"
          data-testid="theme-oled"
          checked={state.oled}
          onChange={(event) => {
            const oled = event.target.checked;
            update((current) => ({ ...current, oled }));
          }}
        />
        <span className="theme-switch-text">
          <span>{d.themeOled}</span>
          <small className="theme-hint">{d.themeOledHint}</small>
        </span>
      </label>
      <p className="theme-hint">{d.themeSwatchNote}</p>
      <ul className="theme-families">
        {kThemeFamilies.map((family) => (
          <li key={family.id} className="theme-family">
            <span className="theme-family-label">
              <span className="theme-dot" style={{ background: family.accent }} />
              {family.label}
            </span>
            {(['light', 'dark'] as const).map((kind) => {
              const active = swatchActive(theme, family.id, kind);
              const colours = family[kind];
              return (
                <button
                  key={kind}
                  type="button"
                  className={`theme-swatch${active ? ' active' : ''}`}
                  data-swatch={`${kind}-${family.id}`}
                  aria-pressed={active}
                  style={{ background: colours.bg, color: colours.text, borderColor: family.accent }}
                  onClick={() => update((current) => chooseSwatch(current, family.id, kind))}
                >
                  <span className="theme-dot" style={{ background: family.accent }} />
                  {kind === 'light' ? d.themeLight : d.themeDark}
                  {active && <Icon name="check" />}
                </button>
              );
            })}
          </li>
        ))}
      </ul>
    </section>
  );
}

// A text field for a colour: it takes six hexadecimal digits once they are valid, and shows the
// style's colour again when it is left invalid.
function ColourField(props: {
  value: string | null;
  label: string;
  testId: string;
  onColour: (colour: string) => void;
}) {
  const { value, label, testId, onColour } = props;
  const [text, setText] = useState(value ?? '');
  useEffect(() => setText(value ?? ''), [value]);
  return (
    <input
      className="theme-colour-text"
      aria-label={label}
      data-testid={testId}
      spellCheck={false}
      value={text}
      placeholder="#rrggbb"
      onChange={(event) => {
        const typed = event.target.value;
        setText(typed);
        if (kSixDigits.test(typed.trim())) onColour(typed.trim().toLowerCase());
      }}
      onBlur={() => {
        if (!kSixDigits.test(text.trim())) setText(value ?? '');
      }}
    />
  );
}

function CustomTab({ dictionary: d, settings }: { dictionary: Dictionary; settings: ThemeSettings }) {
  const { state, dark, update } = settings;
  const edited = state.edited;
  const [hue, setHue] = useState(270);
  const [name, setName] = useState('');
  const [target, setTarget] = useState<SaveTarget>('auto');
  const [code, setCode] = useState('');
  const [message, setMessage] = useState<Message | null>(null);
  const messageTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      if (messageTimer.current !== null) clearTimeout(messageTimer.current);
    },
    [],
  );

  const show = (text: string, error = false) => {
    if (messageTimer.current !== null) clearTimeout(messageTimer.current);
    setMessage({ text, error });
    messageTimer.current = setTimeout(() => {
      messageTimer.current = null;
      setMessage(null);
    }, kMessageMs);
  };

  const edit = (change: (style: StyleSlot) => StyleSlot | null) =>
    update((current, systemDark) => editStyle(current, systemDark, change));

  const bgType = edited?.bgColor ? edited.bgType : null;
  const shadesDark = bgType === 'dark' || (bgType !== 'light' && dark);
  const shades = bgType === 'oled' ? [] : shadesDark ? kDarkShades : kLightShades;
  const backgroundChoices: [string, string, boolean, () => void][] = [
    ['theme', d.themeBgFromTheme, bgType === null, () => edit(backgroundFromTheme)],
    ['light', d.themeLight, bgType === 'light', () => edit((slot) => withBackgroundType(slot, 'light'))],
    ['dark', d.themeDark, bgType === 'dark', () => edit((slot) => withBackgroundType(slot, 'dark'))],
    ['oled', d.themeBgOled, bgType === 'oled', () => edit((slot) => withBackgroundType(slot, 'oled'))],
  ];

  const save = () => {
    const outcome = savePreset(state, settings.systemDark, name, target, d.themeStyleName);
    if (!outcome.ok) {
      show(fill(d.themeDupName, { name: outcome.duplicate }), true);
      return;
    }
    update(() => outcome.state);
    setName('');
    const who = (outcome.preset.slot ?? 'light') === 'light' ? d.themeLight : d.themeDark;
    show(fill(d.themePresetSaved, { who }));
  };

  const copyCode = (preset: StylePreset) => {
    const text = encodeStyleCode(preset);
    navigator.clipboard?.writeText(text).catch(() => {});
    setCode(text);
    show(fill(d.themeCodeCopied, { code: text }));
  };

  const importCode = () => {
    const decoded = decodeStyleCode(code.trim());
    if (decoded === null) {
      show(d.themeInvalidCode, true);
      return;
    }
    update((current) => addImported(current, decoded, d.themeImport));
    setCode('');
    show(d.themeImported);
  };

  const activeKind: SlotKind = dark ? 'dark' : 'light';
  const slotCards: [SlotKind, StyleSlot | null][] = [
    ['light', state.lightSlot],
    ['dark', state.darkSlot],
  ];

  return (
    <section className="theme-custom">
      <Group title={d.themeAccentTitle} icon="edit">
        <div className="theme-dots">
          {kAccentDots.map((colour) => (
            <button
              key={colour}
              type="button"
              className={`theme-accent-dot${edited?.accent === colour ? ' active' : ''}`}
              data-accent={colour}
              aria-label={colour}
              style={{ background: colour }}
              onClick={() => edit((slot) => withAccent(slot, colour))}
            />
          ))}
        </div>
        <div className="theme-row">
          <input
            type="range"
            className="theme-hue"
            aria-label={d.themeHue}
            min={0}
            max={360}
            value={hue}
            onChange={(event) => {
              const value = Number(event.target.value);
              setHue(value);
              edit((slot) => withAccent(slot, hslColour(value, 85, 55)));
            }}
          />
          <input
            type="color"
            aria-label={d.themeCustomAccent}
            value={edited?.accent ?? kDefaultAccentPick}
            onChange={(event) => {
              const colour = event.target.value;
              edit((slot) => withAccent(slot, colour));
            }}
          />
          <ColourField
            value={edited?.accent ?? null}
            label={d.themeCustomAccent}
            testId="theme-accent-text"
            onColour={(colour) => edit((slot) => withAccent(slot, colour))}
          />
          <button type="button" className="btn" onClick={() => edit(withoutAccent)}>
            {d.themeResetAccent}
          </button>
        </div>
        <p className="theme-hint" data-testid="theme-accent-hint">
          {edited?.accent ? `${d.themeCustomAccent}: ${edited.accent}` : d.themeAccentFromTheme}
        </p>
      </Group>

      <Group title={d.themeBackgroundTitle} icon="palette">
        <div className="theme-row">
          {backgroundChoices.map(([key, label, pressed, choose]) => (
            <button
              key={key}
              type="button"
              className={`btn${pressed ? ' active' : ''}`}
              data-background={key}
              aria-pressed={pressed}
              onClick={choose}
            >
              {label}
            </button>
          ))}
        </div>
        {shades.length > 0 && (
          <div className="theme-dots">
            {shades.map((colour) => (
              <button
                key={colour}
                type="button"
                className={`theme-shade${edited?.bgColor === colour ? ' active' : ''}`}
                data-shade={colour}
                aria-label={colour}
                style={{ background: colour }}
                onClick={() => edit((slot) => withBackgroundColour(slot, colour))}
              />
            ))}
          </div>
        )}
        <div className="theme-row">
          <input
            type="color"
            aria-label={d.themeBackgroundTitle}
            value={edited?.bgColor ?? kDefaultBackgroundPick}
            onChange={(event) => {
              const colour = event.target.value;
              edit((slot) => withBackgroundColour(slot, colour));
            }}
          />
          <ColourField
            value={edited?.bgColor ?? null}
            label={d.themeBackgroundTitle}
            testId="theme-background-text"
            onColour={(colour) => edit((slot) => withBackgroundColour(slot, colour))}
          />
        </div>
      </Group>

      <Group title={d.themeMyStyles} icon="heart">
        <ul className="theme-slots">
          {slotCards.map(([kind, slot]) => (
            <li key={kind} className="theme-slot" data-slot={kind}>
              <StylePreview bgColor={slot?.bgColor ?? null} accent={slot?.accent ?? null} />
              <span className="theme-slot-name">
                {d.themeCustomStyleTitle}: {slot ? slot.name : '—'}
              </span>
              <span className={`theme-tag${slot && kind === activeKind ? ' active' : ''}`}>
                {slot && kind === activeKind ? `✓ ${d.themeApplied}` : d.themeSavedTag}
              </span>
              <button
                type="button"
                className="btn"
                disabled={!slot}
                onClick={() => update((current, systemDark) => clearSlot(current, kind, systemDark))}
              >
                {d.themeClearStyle}
              </button>
            </li>
          ))}
        </ul>

        {state.library.length === 0 ? (
          <p className="theme-hint">{withSaveIcon(d.themeNoStyles)}</p>
        ) : (
          <ul className="theme-library">
            {state.library.map((preset) => {
              const applied = presetApplied(state, preset);
              return (
                <li key={preset.id} className="theme-preset" data-preset-name={preset.name}>
                  <StylePreview bgColor={preset.bgColor} accent={preset.accent} />
                  <span className="theme-preset-name">{preset.name}</span>
                  <button
                    type="button"
                    className={`btn${applied ? ' active' : ''}`}
                    data-action="apply"
                    onClick={() => {
                      update((current) => applyPreset(current, preset));
                      show(d.themeApplied);
                    }}
                  >
                    {applied ? `✓ ${d.themeApplied}` : d.themeApply}
                  </button>
                  <button type="button" className="btn" data-action="copy" onClick={() => copyCode(preset)}>
                    <Icon name="copy" />
                    {d.themeCopyCode}
                  </button>
                  <button
                    type="button"
                    className="btn"
                    data-action="delete"
                    onClick={() => update((current) => deletePreset(current, preset.id))}
                  >
                    {d.themeDelete}
                  </button>
                </li>
              );
            })}
          </ul>
        )}

        <div className="theme-row">
          <input
            className="theme-name"
            data-testid="theme-name"
            placeholder={d.themeNamePlaceholder}
            value={name}
            onChange={(event) => setName(event.target.value)}
          />
          <select
            aria-label={d.themeWhereAuto}
            data-testid="theme-target"
            value={target}
            onChange={(event) => setTarget(event.target.value as SaveTarget)}
          >
            <option value="auto">{d.themeWhereAuto}</option>
            <option value="light">{d.themeWhereLight}</option>
            <option value="dark">{d.themeWhereDark}</option>
          </select>
          <button type="button" className="btn btn-primary" data-action="save" onClick={save}>
            <Icon name="save" />
            {d.themeSave}
          </button>
        </div>
        <div className="theme-row">
          <input
            className="theme-code"
            data-testid="theme-code"
            spellCheck={false}
            placeholder="NXT-…"
            value={code}
            onChange={(event) => setCode(event.target.value)}
          />
          <button type="button" className="btn" data-action="import" onClick={importCode}>
            {d.themeImport}
          </button>
        </div>
        {message && (
          <p className={`theme-message${message.error ? ' error' : ' success'}`} role="status">
            {message.text}
          </p>
        )}
      </Group>
    </section>
  );
}

function Group({ title, icon, children }: { title: string; icon: IconName; children: ReactNode }) {
  return (
    <div className="theme-group">
      <h3 className="theme-group-title">
        <Icon name={icon} />
        {title}
      </h3>
      {children}
    </div>
  );
}

function ScaleSection({ dictionary: d, scale }: { dictionary: Dictionary; scale: Scale }) {
  const rows = [
    ['ui', d.themeUiScale, 'maximize', scale.uiScale, kUiScaleRange, kUiScaleSteps, scale.setUiScale],
    ['font', d.themeFontSize, 'type', scale.fontScale, kFontScaleRange, kFontScaleSteps, scale.setFontScale],
  ] as const;
  return (
    <section className="theme-scale">
      {rows.map(([key, label, icon, value, range, steps, set]) => (
        <div key={key} className="theme-scale-row" data-scale={key}>
          <span className="theme-scale-label">
            <Icon name={icon} />
            {label}
            <span className="theme-scale-value" data-testid={`scale-${key}`}>
              {value}%
            </span>
          </span>
          <input
            type="range"
            aria-label={label}
            min={range.min}
            max={range.max}
            step={5}
            value={value}
            onChange={(event) => set(Number(event.target.value))}
          />
          <div className="theme-row">
            {steps.map((step) => (
              <button
                key={step}
                type="button"
                className={`btn btn-small${value === step ? ' active' : ''}`}
                data-step={step}
                onClick={() => set(step)}
              >
                {step}
              </button>
            ))}
          </div>
        </div>
      ))}
    </section>
  );
}
