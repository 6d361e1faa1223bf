// One icon: an element with the classes "icon" and "icon--{name}" holding its inline SVG, drawn
// in the current text colour.
import { kIconPaths, type IconName } from './glyphs';

const kSvgNamespace = 'http://www.w3.org/2000/svg';

export function Icon({ name }: { name: IconName }) {
  return (
    <span className={`icon icon--${name}`} aria-hidden="true">
      <svg viewBox="0 0 24 24" focusable="false">
        {kIconPaths[name].map((d) => (
          <path key={d} d={d} />
        ))}
      </svg>
    </span>
  );
}

// The same icon for code that builds elements itself (the toasts).
export function iconElement(name: IconName): HTMLElement {
  const icon = document.createElement('span');
  icon.className = `icon icon--${name}`;
  icon.setAttribute('aria-hidden', 'true');
  const svg = document.createElementNS(kSvgNamespace, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('focusable', 'false');
  for (const d of kIconPaths[name]) {
    const path = document.createElementNS(kSvgNamespace, 'path');
    path.setAttribute('d', d);
    svg.appendChild(path);
  }
  icon.appendChild(svg);
  return icon;
}
