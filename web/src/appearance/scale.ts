// Interface scale and font scale, in percent, and the layout classes of the scaled width.

export const kUiScaleRange = { min: 50, max: 300 } as const;
export const kFontScaleRange = { min: 70, max: 200 } as const;
export const kUiScaleSteps = [70, 100, 125, 150, 200, 250, 300] as const;
export const kFontScaleSteps = [80, 100, 120, 140, 160, 200] as const;

// A stored scale: a whole number (100 when there is none), within its range, a multiple of 5.
export function readScale(stored: string | null, range: { min: number; max: number }): number {
  const value = parseInt(stored ?? '', 10);
  if (Number.isNaN(value)) return 100;
  return Math.round(Math.min(range.max, Math.max(range.min, value)) / 5) * 5;
}

// The width the interface lays out in, in its own pixels.
export function effectiveWidth(innerWidth: number, uiScale: number): number {
  return Math.round(innerWidth / (uiScale / 100));
}

export function layoutClasses(width: number): string[] {
  const classes: string[] = [];
  if (width < 960) classes.push('layout-narrow');
  if (width < 740) classes.push('layout-compact');
  if (width < 540) classes.push('layout-mini');
  return classes;
}
