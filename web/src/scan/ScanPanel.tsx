// The sidebar's "Scan Controls": mode, folders, threshold, kinds, start/cancel, progress and
// clearing the catalogue. State lives in App; this draws it and reports the user's choices.
import { useEffect, useRef, useState } from 'react';
import type { ScanProgress } from '../bridge/contract';
import { formatTime, baseName } from '../format';
import { fill, type Dictionary } from '../i18n/language';
import {
  kKindNames,
  kMaxThreshold,
  kMinThreshold,
  kPresets,
  sliderHintKey,
  type FolderSet,
  type ScanKinds,
  type ScanMode,
  type SimilarityPreset,
} from './scanSettings';
import { Icon } from '../icons/Icon';

const kSliderSettleMs = 150;

const kPresetTexts: Record<SimilarityPreset, [string, string | null]> = {
  strict: ['presetStrict', 'hintStrict'],
  balanced: ['presetBalanced', 'hintBalanced'],
  semantic: ['presetSemantic', 'hintSemantic'],
  custom: ['presetCustom', null],
};

const kKindTexts: Record<keyof ScanKinds, string> = {
  photos: 'kindPhotos',
  videos: 'kindVideos',
  audio: 'kindAudio',
  docs: 'kindDocs',
  others: 'kindOthers',
};

export type FolderSide = 'a' | 'b';

export interface ScanPanelProps {
  dictionary: Dictionary;
  mode: ScanMode;
  folders: FolderSet;
  preset: SimilarityPreset;
  threshold: number;
  kinds: ScanKinds;
  scanning: boolean;
  cancelling: boolean;
  progress: ScanProgress | null;
  elapsed: number;
  reclusterInFlight: boolean;
  onMode: (mode: ScanMode) => void;
  onTypeFolder: (side: FolderSide, value: string) => void;
  onPickFolder: (side: FolderSide) => void;
  onAddFolders: (side: FolderSide) => void;
  onRemoveExtra: (side: FolderSide, path: string) => void;
  onPreset: (preset: SimilarityPreset) => void;
  onSliderMove: () => void;
  onThreshold: (value: number) => void;
  onKinds: (kinds: ScanKinds) => void;
  onStart: () => void;
  onCancel: () => void;
  onClearCache: () => void;
}

export function progressMessage(progress: ScanProgress | null, dictionary: Dictionary): string {
  switch (progress?.messageKind) {
    case 'indexing':
      return dictionary.indexing;
    case 'processing':
      return fill(dictionary.processing, { name: baseName(progress.path ?? '') });
    case 'vectorizing':
      return dictionary.vectorizing;
    case 'clustering':
      return dictionary.clustering;
    default:
      return dictionary.scanning;
  }
}

export function ProgressBox(props: {
  dictionary: Dictionary;
  progress: ScanProgress | null;
  elapsed: number;
  cancelling: boolean;
  onCancel: () => void;
}) {
  const { dictionary, progress, elapsed, cancelling, onCancel } = props;
  const current = progress?.current ?? 0;
  const total = progress?.total ?? 0;
  const fraction = total > 0 ? Math.min(1, current / total) : 0;
  return (
    <div className="progress-box" data-testid="progress-box">
      <div className="progress-message">{progressMessage(progress, dictionary)}</div>
      <div className="progress-counts">
        <span className="progress-count">
          {current} / {total}
        </span>
        <span className="progress-elapsed">
          {dictionary.elapsed} {formatTime(elapsed)}
        </span>
      </div>
      <div className="progress-track">
        <div className="progress-fill" style={{ width: `${fraction * 100}%` }} />
      </div>
      <button type="button" className="btn btn-cancel" disabled={cancelling} onClick={onCancel}>
        {cancelling ? dictionary.cancelling : dictionary.cancel}
      </button>
    </div>
  );
}

function FolderField(props: {
  label: string;
  side: FolderSide;
  value: string;
  extras: string[];
  disabled: boolean;
  canExtend: boolean;
  dictionary: Dictionary;
  onType: (side: FolderSide, value: string) => void;
  onPick: (side: FolderSide) => void;
  onAdd: (side: FolderSide) => void;
  onRemove: (side: FolderSide, path: string) => void;
}) {
  const { label, side, value, extras, disabled, dictionary } = props;
  return (
    <div className="folder-field" data-side={side}>
      <label className="field-label" htmlFor={`folder-${side}`}>
        {label}
      </label>
      <div className="folder-row">
        <input
          id={`folder-${side}`}
          className="folder-input"
          type="text"
          spellCheck={false}
          value={value}
          placeholder={dictionary.folderPlaceholder}
          disabled={disabled}
          onChange={(event) => props.onType(side, event.target.value)}
        />
        <button
          type="button"
          className="btn btn-icon"
          title={dictionary.chooseFolder}
          aria-label={dictionary.chooseFolder}
          disabled={disabled}
          onClick={() => props.onPick(side)}
        >
          <Icon name="folder" />
        </button>
        <button
          type="button"
          className="btn btn-icon btn-add"
          title={dictionary.addFolders}
          aria-label={dictionary.addFolders}
          disabled={disabled || !props.canExtend}
          onClick={() => props.onAdd(side)}
        >
          +
        </button>
      </div>
      {extras.length > 0 && (
        <ul className="extra-folders">
          {extras.map((path) => (
            <li key={path} className="extra-folder">
              <input className="folder-input" type="text" readOnly value={path} />
              <button
                type="button"
                className="btn btn-icon"
                title={dictionary.removeFolder}
                aria-label={dictionary.removeFolder}
                disabled={disabled}
                onClick={() => props.onRemove(side, path)}
              >
                ×
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function ScanPanel(props: ScanPanelProps) {
  const { dictionary, mode, folders, preset, threshold, kinds, scanning } = props;
  const [pending, setPending] = useState<number | null>(null);
  const settle = useRef<ReturnType<typeof setTimeout> | null>(null);
  const shown = pending ?? threshold;

  useEffect(
    () => () => {
      if (settle.current !== null) clearTimeout(settle.current);
    },
    [],
  );

  const commit = (value: number) => {
    if (settle.current !== null) clearTimeout(settle.current);
    settle.current = null;
    setPending(null);
    props.onThreshold(value);
  };

  const move = (value: number) => {
    setPending(value);
    props.onSliderMove();
    if (settle.current !== null) clearTimeout(settle.current);
    settle.current = setTimeout(() => commit(value), kSliderSettleMs);
  };

  const release = () => {
    if (pending !== null) commit(pending);
  };

  return (
    <div className="scan-panel" data-testid="scan-panel">
      <div className="mode-switch" role="radiogroup">
        {(['single', 'dual'] as const).map((value) => (
          <button
            key={value}
            type="button"
            role="radio"
            aria-checked={mode === value}
            className={`btn btn-mode${mode === value ? ' active' : ''}`}
            disabled={scanning}
            onClick={() => props.onMode(value)}
          >
            {value === 'single' ? dictionary.modeSingle : dictionary.modeDual}
          </button>
        ))}
      </div>

      <FolderField
        label={mode === 'single' ? dictionary.directory : dictionary.referenceFolders}
        side="a"
        value={folders.a}
        extras={mode === 'single' ? folders.extra : folders.aExtra}
        disabled={scanning}
        canExtend={folders.a !== ''}
        dictionary={dictionary}
        onType={props.onTypeFolder}
        onPick={props.onPickFolder}
        onAdd={props.onAddFolders}
        onRemove={props.onRemoveExtra}
      />
      {mode === 'dual' && (
        <FolderField
          label={dictionary.inboxFolders}
          side="b"
          value={folders.b}
          extras={folders.bExtra}
          disabled={scanning}
          canExtend={folders.b !== ''}
          dictionary={dictionary}
          onType={props.onTypeFolder}
          onPick={props.onPickFolder}
          onAdd={props.onAddFolders}
          onRemove={props.onRemoveExtra}
        />
      )}
      <p className="drop-hint">{dictionary.dragFolderHint}</p>

      <div className="threshold">
        <div className="field-label">{dictionary.similarityThreshold}</div>
        <div className="presets">
          {kPresets.map((value) => {
            const [text, hint] = kPresetTexts[value];
            return (
              <button
                key={value}
                type="button"
                data-preset={value}
                className={`btn btn-preset${preset === value ? ' active' : ''}`}
                aria-pressed={preset === value}
                title={hint === null ? undefined : dictionary[hint]}
                disabled={scanning}
                onClick={() => props.onPreset(value)}
              >
                {dictionary[text]}
              </button>
            );
          })}
        </div>
        <div className="slider-row">
          <input
            className="threshold-slider"
            type="range"
            min={kMinThreshold}
            max={kMaxThreshold}
            step={1}
            value={shown}
            disabled={scanning}
            aria-label={dictionary.similarityThreshold}
            onChange={(event) => move(Number(event.target.value))}
            onPointerUp={release}
            onKeyUp={release}
          />
          <span className="threshold-value" data-testid="threshold-value">
            {shown}%{props.reclusterInFlight ? ' …' : ''}
          </span>
        </div>
        <div className="slider-hint">{dictionary[sliderHintKey(shown)]}</div>
      </div>

      <fieldset className="kinds" disabled={scanning}>
        <legend className="field-label">{dictionary.fileKinds}</legend>
        {kKindNames.map((name) => (
          <label key={name} className="kind">
            <input
              type="checkbox"
              data-kind={name}
              checked={kinds[name]}
              onChange={(event) => props.onKinds({ ...kinds, [name]: event.target.checked })}
            />
            <Icon name={name === 'photos' ? 'photo' : name === 'videos' ? 'video' : name === 'docs' ? 'doc' : name} />
            {dictionary[kKindTexts[name]]}
          </label>
        ))}
      </fieldset>

      {scanning ? (
        <ProgressBox
          dictionary={dictionary}
          progress={props.progress}
          elapsed={props.elapsed}
          cancelling={props.cancelling}
          onCancel={props.onCancel}
        />
      ) : (
        <div className="scan-actions">
          <button type="button" className="btn btn-primary btn-start" onClick={props.onStart}>
            {dictionary.startScan}
          </button>
          <button type="button" className="btn btn-clear" onClick={props.onClearCache}>
            <Icon name="database" />
            {dictionary.clearCache}
          </button>
        </div>
      )}
    </div>
  );
}
