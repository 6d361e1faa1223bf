// The quick actions of one file row, opened at the pointer and kept inside the window. Any choice
// closes it; so does a click or right click outside it.
import { useEffect, useRef } from 'react';
import type { Dictionary } from '../i18n/language';

// Room the menu keeps from the window's edges: left and top, and right and bottom for its size.
const kEdge = 10;
const kRightRoom = 220;
const kBottomRoom = 260;

export function menuPosition(x: number, y: number, width: number, height: number): { left: number; top: number } {
  return {
    left: Math.max(kEdge, Math.min(x, width - kRightRoom)),
    top: Math.max(kEdge, Math.min(y, height - kBottomRoom)),
  };
}

export interface ContextMenuProps {
  dictionary: Dictionary;
  x: number;
  y: number;
  marked: boolean;
  deletable: boolean;
  onToggleMark: () => void;
  onPin: () => void;
  onCompare: () => void;
  onReveal: () => void;
  onMarkForDeletion: () => void;
  onClose: () => void;
}

export function ContextMenu(props: ContextMenuProps) {
  const { dictionary: d } = props;
  const box = useRef<HTMLDivElement>(null);
  const { left, top } = menuPosition(props.x, props.y, window.innerWidth, window.innerHeight);
  const onClose = props.onClose;

  useEffect(() => {
    const outside = (event: Event) => {
      if (box.current && !box.current.contains(event.target as Node)) onClose();
    };
    window.addEventListener('mousedown', outside, true);
    window.addEventListener('contextmenu', outside, true);
    return () => {
      window.removeEventListener('mousedown', outside, true);
      window.removeEventListener('contextmenu', outside, true);
    };
  }, [onClose]);

  const choose = (action: () => void) => () => {
    onClose();
    action();
  };

  return (
    <div className="context-menu" role="menu" ref={box} style={{ left, top }} data-testid="context-menu">
      <button type="button" role="menuitem" onClick={choose(props.onToggleMark)} disabled={!props.deletable}>
        {props.marked ? d.ctxUncheck : d.ctxCheck}
      </button>
      <button type="button" role="menuitem" onClick={choose(props.onPin)}>
        {d.setAsReference}
      </button>
      <button type="button" role="menuitem" onClick={choose(props.onCompare)}>
        {d.compareGroup}
      </button>
      <button type="button" role="menuitem" onClick={choose(props.onReveal)}>
        {d.showInFolder}
      </button>
      {props.deletable && (
        <>
          <hr className="context-separator" />
          <button type="button" role="menuitem" className="danger" onClick={choose(props.onMarkForDeletion)}>
            {d.ctxMarkForDeletion}
          </button>
        </>
      )}
    </div>
  );
}
