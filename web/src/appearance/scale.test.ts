import { describe, expect, it } from 'vitest';
import { effectiveWidth, kFontScaleRange, kUiScaleRange, layoutClasses, readScale } from './scale';

describe('scales', () => {
  it.each([
    ['333', kUiScaleRange, 300],
    ['72', kFontScaleRange, 70],
    ['abc', kUiScaleRange, 100],
    [null, kFontScaleRange, 100],
    ['20', kUiScaleRange, 50],
    ['127.9', kUiScaleRange, 125],
    ['128', kUiScaleRange, 130],
    ['250', kFontScaleRange, 200],
  ])('stored %j reads as %i', (stored, range, value) => expect(readScale(stored, range)).toBe(value));

  it.each([
    [1200, 100, 1200, []],
    [1200, 150, 800, ['layout-narrow']],
    [1200, 200, 600, ['layout-narrow', 'layout-compact']],
    [1000, 200, 500, ['layout-narrow', 'layout-compact', 'layout-mini']],
    [959, 100, 959, ['layout-narrow']],
    [960, 100, 960, []],
  ])('a %i px window at %i %% lays out in %i px', (inner, scale, width, classes) => {
    expect(effectiveWidth(inner, scale)).toBe(width);
    expect(layoutClasses(width)).toEqual(classes);
  });
});
