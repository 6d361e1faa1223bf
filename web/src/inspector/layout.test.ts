import { describe, expect, it } from 'vitest';
import { columnsFor, docMosaicRatios, layoutDocMosaic, parseAspect } from './layout';
import type { GroupFile } from '../bridge/contract';

describe('the multi preview columns', () => {
  it.each([
    ['four landscape', 4, 16 / 9, undefined, 2],
    ['five portrait', 5, 3 / 4, undefined, 3],
    ['five portrait in a pane 400 px wide', 5, 3 / 4, 400, 1],
    ['one file', 1, 0.5, 1000, 1],
    ['sixteen landscape in a wide pane', 16, 1.5, 2000, 4],
    ['nine square ones capped by 700 px', 9, 1, 700, 3],
    ['a pane under 230 px still has a column', 3, 1, 100, 1],
  ])('%s: %i files give %i', (_, count, ratio, width, expected) => {
    expect(columnsFor(count, ratio, width)).toBe(expected);
  });

  it('reads the aspect ratio with either separator and refuses what it cannot read', () => {
    expect(parseAspect('1920x1080')).toBeCloseTo(16 / 9);
    expect(parseAspect('600×800')).toBeCloseTo(0.75);
    expect(parseAspect('')).toBeNull();
    expect(parseAspect('0x0')).toBeNull();
    expect(parseAspect('unknown')).toBeNull();
  });
});

describe('the document mosaic', () => {
  it('places pages in rows 480 high, 16 apart, as wide as the widest row', () => {
    const a4 = 210 / 297;
    const layout = layoutDocMosaic([a4, a4, 1.5], 2);
    expect(layout.cells).toEqual([
      { x: 0, y: 0, w: 339, h: 480 },
      { x: 355, y: 0, w: 339, h: 480 },
      { x: 0, y: 496, w: 720, h: 480 },
    ]);
    expect(layout.width).toBe(720);
    expect(layout.height).toBe(976);
  });

  it('exists only for documents that all have a page shape', () => {
    const file = (path: string, resolution: string) => ({ path, resolution }) as GroupFile;
    const isDoc = (path: string) => path.endsWith('.pdf');
    expect(docMosaicRatios([file('/a.pdf', '210x297'), file('/b.pdf', '297x210')], isDoc)).toHaveLength(2);
    expect(docMosaicRatios([file('/a.pdf', '210x297'), file('/b.pdf', '')], isDoc)).toBeNull();
    expect(docMosaicRatios([file('/a.pdf', '210x297'), file('/b.jpg', '10x10')], isDoc)).toBeNull();
  });
});
