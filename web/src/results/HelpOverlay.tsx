// The help overlay: the shortcuts, the mouse, the supported formats and the open components the
// program is built with. Closes by Escape (the window's key handler), its button or a click outside.
import type { Dictionary } from '../i18n/language';
import { kAppVersion } from '../update';
import { Icon } from '../icons/Icon';

// "Cmd" on a Mac keyboard, "Ctrl" elsewhere.
export function modifierName(): string {
  return typeof navigator !== 'undefined' && /Mac/i.test(navigator.platform) ? 'Cmd' : 'Ctrl';
}

const kFormats: [string, string][] = [
  ['kindPhotos', 'JPG, JPEG, PNG, WEBP, BMP, HEIC, GIF'],
  ['kindVideos', 'MP4, MOV, MKV, WEBM, AVI, M4V, WMV, FLV, 3GP, MPEG, MPG, TS, VOB, OGG, OGV, M2TS, ASF'],
  ['kindAudio', 'MP3, WAV, FLAC, AAC, M4A, WMA, APE'],
  ['kindDocs', 'PDF, CBZ'],
];

const kComponents: [string, string][] = [
  ['React', 'MIT'],
  ['TanStack Virtual', 'MIT'],
  ['hls.js', 'Apache-2.0'],
  ['Inter', 'SIL OFL 1.1'],
  ['WebKitGTK', 'LGPL-2.1 / BSD'],
  ['SQLite', 'Public Domain'],
  ['ONNX Runtime', 'MIT'],
  ['PDFium', 'BSD-3-Clause / Apache-2.0'],
  ['FFmpeg', 'LGPL-2.1'],
  ['BLAKE3', 'CC0-1.0 / Apache-2.0'],
];

export function HelpOverlay({ dictionary: d, onClose }: { dictionary: Dictionary; onClose: () => void }) {
  const mod = modifierName();
  const shortcuts: [string, string][] = [
    ['Space / Enter', d.helpToggleMarks],
    ['↑ / ↓', d.helpMoveFiles],
    ['← / →', d.helpCollapseExpand],
    ['Shift + ↑ / ↓', d.helpExtendSelection],
    [`${mod} + A`, d.helpSelectAll],
    ['Esc', d.helpClearSelection],
    [`${mod} + Shift + A`, d.helpSmartAutoSelect],
    [`${mod} + D`, d.helpClearMarks],
    [`${mod} + F`, d.helpSearch],
    [`${mod} + O`, d.helpMove],
    [`${mod} + P`, d.helpCompare],
    ['← / →, Space, Esc', d.helpInCompare],
    [`${mod} + B`, d.helpToggleSidebar],
    ['Delete / Backspace', d.helpDelete],
    ['Shift + Delete', d.helpDeletePermanently],
    ['F1 / ?', d.helpShow],
  ];
  const mouse = [d.helpMouseClick, d.helpMouseDrag, d.helpMouseRight];
  return (
    <div className="help-backdrop" onMouseDown={onClose}>
      <div
        className="help-overlay"
        role="dialog"
        aria-modal="true"
        aria-label={d.help}
        data-testid="help-overlay"
        onMouseDown={(event) => event.stopPropagation()}
      >
        <button type="button" className="btn btn-icon help-close" aria-label={d.close} onClick={onClose}>
          <Icon name="close" />
        </button>
        <h3>{d.helpShortcuts}</h3>
        <dl className="help-keys">
          {shortcuts.map(([keys, text]) => (
            <div key={text} className="help-key">
              <dt>
                <kbd>{keys}</kbd>
              </dt>
              <dd>{text}</dd>
            </div>
          ))}
        </dl>
        <h3>{d.helpMouse}</h3>
        <ul className="help-mouse">
          {mouse.map((text) => (
            <li key={text}>{text}</li>
          ))}
          <li>
            {d.helpDragDrop}
            {d.helpDragFolder}
          </li>
        </ul>
        <h3>{d.supportedFormats}</h3>
        <dl className="help-formats">
          {kFormats.map(([kind, list]) => (
            <div key={kind}>
              <dt>{d[kind]}</dt>
              <dd>{list}</dd>
            </div>
          ))}
        </dl>
        <h3>{d.acknowledgements}</h3>
        <ul className="help-components">
          {kComponents.map(([name, licence]) => (
            <li key={name}>
              {name} — {licence}
            </li>
          ))}
        </ul>
        <p className="help-version">Pairwick {kAppVersion}</p>
      </div>
    </div>
  );
}
