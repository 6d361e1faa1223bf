// Interface and font scale: read once, put on the root element and stored as they change; the
// scaled width decides the application container's layout classes.
import { useEffect, useLayoutEffect, useState, type CSSProperties } from 'react';
import { readSetting, writeSetting } from '../settings';
import { effectiveWidth, kFontScaleRange, kUiScaleRange, layoutClasses, readScale } from './scale';

export interface Scale {
  uiScale: number;
  fontScale: number;
  setUiScale: (percent: number) => void;
  setFontScale: (percent: number) => void;
  // For the application container.
  className: string;
  style: CSSProperties;
}

export function useScale(): Scale {
  const [uiScale, setUi] = useState(() => readScale(readSetting('nx_zoom'), kUiScaleRange));
  const [fontScale, setFont] = useState(() => readScale(readSetting('nx_font_scale'), kFontScaleRange));
  const [innerWidth, setInnerWidth] = useState(() => window.innerWidth);

  useEffect(() => {
    const resized = () => setInnerWidth(window.innerWidth);
    window.addEventListener('resize', resized);
    return () => window.removeEventListener('resize', resized);
  }, []);

  useLayoutEffect(() => {
    document.documentElement.style.setProperty('--ui-scale', String(uiScale / 100));
    writeSetting('nx_zoom', String(uiScale));
  }, [uiScale]);
  useLayoutEffect(() => {
    document.documentElement.style.setProperty('--font-scale', String(fontScale / 100));
    writeSetting('nx_font_scale', String(fontScale));
  }, [fontScale]);

  const width = effectiveWidth(innerWidth, uiScale);
  return {
    uiScale,
    fontScale,
    setUiScale: (percent) => setUi(readScale(String(percent), kUiScaleRange)),
    setFontScale: (percent) => setFont(readScale(String(percent), kFontScaleRange)),
    className: layoutClasses(width).join(' '),
    style: { '--effective-w': `${width}px` } as CSSProperties,
  };
}
