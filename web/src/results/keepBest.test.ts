import { afterEach, describe, expect, it } from 'vitest';
import type { DuplicateGroup, GroupFile } from '../bridge/contract';
import {
  bestPathsOf,
  codecRank,
  getBestFile,
  loadKeepStrategy,
  looksLikeCopy,
  pickBestFile,
  pixelCount,
  saveKeepStrategy,
  type KeepContext,
  type KeepStrategy,
} from './keepBest';
import { groupFile } from './testGroups';
import { scanRootsOf } from './reference';

const file = (path: string, fields: Partial<GroupFile> = {}) =>
  groupFile(path, { size: 1000, mtime: 100, resolution: '4000x3000', codec: 'Unknown', ...fields });
const MB = 1_000_000;

describe('pickBestFile', () => {
  const cases: [string, KeepStrategy, GroupFile[], string][] = [
    [
      'sharper photo wins when the other falls under half',
      'balanced',
      [file('/p/soft.jpg', { sharpness: 40 }), file('/p/sharp.jpg', { sharpness: 100 })],
      '/p/sharp.jpg',
    ],
    [
      'both pass the sharpness step at 100 and 60: size decides',
      'balanced',
      [file('/p/a.jpg', { sharpness: 100, size: 500 }), file('/p/b.jpg', { sharpness: 60, size: 900 })],
      '/p/b.jpg',
    ],
    [
      'sharpness counts only when every file has it',
      'balanced',
      [file('/p/a.jpg', { sharpness: 100, size: 500 }), file('/p/b.jpg', { sharpness: 0, size: 900 })],
      '/p/b.jpg',
    ],
    [
      'sharpness is a photo rule: videos skip it',
      'balanced',
      [file('/v/a.mp4', { sharpness: 100, size: 500 }), file('/v/b.mp4', { sharpness: 10, size: 900 })],
      '/v/b.mp4',
    ],
    [
      'resolution strategy ignores sharpness',
      'resolution',
      [file('/p/sharp.jpg', { sharpness: 100, size: 500 }), file('/p/soft.jpg', { sharpness: 10, size: 900 })],
      '/p/soft.jpg',
    ],
    [
      'larger pixel count first',
      'balanced',
      [
        file('/p/big.jpg', { resolution: '4000x3000', size: 1 }),
        file('/p/small.jpg', { resolution: '800x600', size: 9 }),
      ],
      '/p/big.jpg',
    ],
    [
      'HEVC 80 MB within 0.8 of H.264 100 MB: codec rank wins',
      'balanced',
      [
        file('/v/a.mp4', { codec: 'h264', size: 100 * MB, resolution: '1920x1080' }),
        file('/v/b.mp4', { codec: 'hevc', size: 80 * MB, resolution: '1920x1080' }),
      ],
      '/v/b.mp4',
    ],
    [
      'HEVC 70 MB under 0.8 of 100 MB: the larger H.264 file',
      'balanced',
      [
        file('/v/a.mp4', { codec: 'h264', size: 100 * MB, resolution: '1920x1080' }),
        file('/v/b.mp4', { codec: 'hevc', size: 70 * MB, resolution: '1920x1080' }),
      ],
      '/v/a.mp4',
    ],
    [
      'codec compared in lower case',
      'balanced',
      [file('/v/a.mp4', { codec: 'VP9' }), file('/v/b.mp4', { codec: 'MPEG-4' })],
      '/v/a.mp4',
    ],
    [
      'size strategy keeps the largest',
      'size',
      [file('/a.jpg', { size: 5, resolution: '9x9' }), file('/b.jpg', { size: 6, resolution: '1x1' })],
      '/b.jpg',
    ],
    [
      'date strategy keeps the newest',
      'date',
      [file('/old.jpg', { mtime: 1 }), file('/new.jpg', { mtime: 9 })],
      '/new.jpg',
    ],
    [
      'other strategies keep the oldest after all else ties',
      'balanced',
      [file('/new.jpg', { mtime: 9 }), file('/old.jpg', { mtime: 1 })],
      '/old.jpg',
    ],
    [
      'size breaks a tie before age',
      'balanced',
      [file('/old.jpg', { mtime: 1, size: 900 }), file('/new.jpg', { mtime: 9, size: 1000 })],
      '/new.jpg',
    ],
    ['numbered copy loses', 'balanced', [file('/p/IMG_1 (1).jpg'), file('/p/IMG_1.jpg')], '/p/IMG_1.jpg'],
    ['" copy" loses', 'balanced', [file('/p/photo copy.jpg'), file('/p/photo.jpg')], '/p/photo.jpg'],
    [
      'a copy name loses to a longer original',
      'balanced',
      [file('/p/x_kopie.jpg'), file('/p/long-name.jpg')],
      '/p/long-name.jpg',
    ],
    [
      'shortest name, then locale order of paths',
      'balanced',
      [file('/b/ab.jpg'), file('/a/ab.jpg'), file('/a/abc.jpg')],
      '/a/ab.jpg',
    ],
  ];
  it.each(cases)('%s', (_name, strategy, files, expected) => {
    expect(pickBestFile(files, strategy)?.path).toBe(expected);
  });

  it('gives nothing for no files', () => expect(pickBestFile([], 'balanced')).toBeNull());
});

describe('name and field rules', () => {
  it.each([
    ['IMG_1 (1).jpg', true],
    ['photo copy.jpg', true],
    ['photo-copy.jpg', true],
    ['photo_Copy.JPG', true],
    ['Copy of x.jpg', true],
    ['x_kopie.jpg', true],
    ['x copia.jpg', true],
    ['Copie de x.jpg', true],
    ['фото - Копия.jpg', true],
    ['照片 副本.jpg', true],
    ['IMG_1.jpg', false],
    ['photocopy.jpg', false],
    ['photo copyright.jpg', false],
    ['kopiert.jpg', false],
    ['(a).jpg', false],
  ])('%s looks like a copy: %s', (name, expected) => expect(looksLikeCopy(name)).toBe(expected));

  it.each([
    ['4000x3000', 12_000_000],
    ['-', 0],
    ['0x100', 0],
    ['100x', 0],
    ['', 0],
  ])('pixel count of %j is %d', (text, pixels) => expect(pixelCount(text)).toBe(pixels));

  it.each([
    ['HEVC', 5],
    ['h.265', 5],
    ['av1', 5],
    ['vp9', 4],
    ['AVC', 3],
    ['mpeg2video', 2],
    ['flv1', 1],
    ['Unknown', 0],
    ['prores', 0],
  ])('codec %s ranks %d', (codec, rank) => expect(codecRank(codec)).toBe(rank));
});

describe('getBestFile', () => {
  const roots = scanRootsOf({ a: '/ref', aExtra: [], b: '/in', bExtra: [], extra: [] });
  const group: DuplicateGroup = {
    id: 4,
    files: [
      file('/in/big.jpg', { size: 9000, resolution: '8000x6000' }),
      file('/ref/small.jpg', { size: 10, resolution: '100x100' }),
      file('/in/other.jpg', { size: 9000, resolution: '8000x6000' }),
    ],
  };
  const context = (fields: Partial<KeepContext> = {}): KeepContext => ({
    strategy: 'balanced',
    mode: 'dual',
    roots,
    pins: new Map(),
    ...fields,
  });

  it('keeps the reference file in two-folder mode whatever its quality', () => {
    expect(getBestFile(group, context())?.path).toBe('/ref/small.jpg');
  });

  it('looks at every file in one-folder mode', () => {
    expect(getBestFile(group, context({ mode: 'single' }))?.path).toBe('/in/big.jpg');
  });

  it('takes the pin while its file is in the group', () => {
    expect(getBestFile(group, context({ pins: new Map([[4, '/in/other.jpg']]) }))?.path).toBe('/in/other.jpg');
    expect(getBestFile(group, context({ pins: new Map([[4, '/gone.jpg']]) }))?.path).toBe('/ref/small.jpg');
  });

  it('gives nothing for an empty group and a map entry per group', () => {
    expect(getBestFile({ id: 1, files: [] }, context())).toBeNull();
    expect([...bestPathsOf([group, { id: 1, files: [] }], context()).entries()]).toEqual([[4, '/ref/small.jpg']]);
  });
});

describe('stored strategy', () => {
  afterEach(() => localStorage.clear());

  it('reads back what was saved and an unknown value as balanced', () => {
    expect(loadKeepStrategy()).toBe('balanced');
    saveKeepStrategy('date');
    expect(localStorage.getItem('nx_auto_strategy')).toBe('date');
    expect(loadKeepStrategy()).toBe('date');
    localStorage.setItem('nx_auto_strategy', 'biggest');
    expect(loadKeepStrategy()).toBe('balanced');
  });
});
