// How the multi preview lays out its cells: the column rule, and the document mosaic that sets
// pages of different shapes side by side.
import type { GroupFile } from '../bridge/contract';

export const kMinCellWidth = 230;

// Width over height from a resolution such as "1920x1080" (or with "×"); null when unreadable.
export function parseAspect(resolution: string | null | undefined): number | null {
  const match = /^\s*(\d+(?:\.\d+)?)\s*[x×]\s*(\d+(?:\.\d+)?)\s*$/.exec(resolution ?? '');
  if (!match) return null;
  const ratio = Number(match[1]) / Number(match[2]);
  return Number.isFinite(ratio) && ratio > 0 ? ratio : null;
}

export function aspectOf(file: Pick<GroupFile, 'resolution'> | undefined): number {
  return parseAspect(file?.resolution) ?? 1;
}

// Landscape sets get fewer columns than rows, the others more; a known width caps the count so
// that no cell is narrower than 230 px.
export function columnsFor(count: number, firstRatio: number, width?: number | null): number {
  if (count <= 1) return 1;
  const root = Math.sqrt(count);
  let columns = firstRatio >= 1.2 ? Math.max(1, Math.floor(root)) : Math.ceil(root);
  if (width !== undefined && width !== null && width > 0)
    columns = Math.min(columns, Math.max(1, Math.floor(width / kMinCellWidth)));
  return columns;
}

export interface MosaicCell {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface DocMosaic {
  cells: MosaicCell[];
  width: number;
  height: number;
}

export const kDocCellHeight = 480;
export const kDocGap = 16;

// Pages in rows of `columns`, each as high as the others and as wide as its own ratio.
export function layoutDocMosaic(ratios: readonly number[], columns: number): DocMosaic {
  const perRow = Math.max(1, columns);
  const cells: MosaicCell[] = [];
  let width = 1;
  let rows = 0;
  for (let start = 0; start < ratios.length; start += perRow) {
    let x = 0;
    const y = rows * (kDocCellHeight + kDocGap);
    for (const ratio of ratios.slice(start, start + perRow)) {
      if (x > 0) x += kDocGap;
      const w = Math.max(1, Math.round(kDocCellHeight * ratio));
      cells.push({ x, y, w, h: kDocCellHeight });
      x += w;
    }
    width = Math.max(width, x);
    rows += 1;
  }
  const height = Math.max(1, rows * kDocCellHeight + Math.max(0, rows - 1) * kDocGap);
  return { cells, width, height };
}

// The document mosaic exists only for documents alone, each with a known page shape.
export function docMosaicRatios(files: readonly GroupFile[], isDocument: (path: string) => boolean): number[] | null {
  if (files.length === 0) return null;
  const ratios: number[] = [];
  for (const file of files) {
    if (!isDocument(file.path)) return null;
    const ratio = parseAspect(file.resolution);
    if (ratio === null) return null;
    ratios.push(ratio);
  }
  return ratios;
}
