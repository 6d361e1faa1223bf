import { describe, expect, it } from 'vitest';
import { baseName, dirName, fileKindOfPath, groupKindOfPath, formatBytes, formatTime } from './format';

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
    [512, '512 B'],
    [1024, '1 KB'],
    [1_572_864, '1.5 MB'],
    [1024 ** 3 * 2.25, '2.3 GB'],
    [1024 ** 6 * 3, '3072 PB'],
  ])('%s bytes read as %s', (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe('formatTime', () => {
  it.each([
    [65.9, false, '1:05'],
    [65.9, true, '01:05'],
    [-1, false, '0:00'],
    [-1, true, '00:00'],
    [Number.NaN, false, '0:00'],
    [600, false, '10:00'],
    [9.99, true, '00:09'],
  ])('%s s (padded %s) reads as %s', (seconds, padded, text) => expect(formatTime(seconds, padded)).toBe(text));
});

describe('paths', () => {
  it.each([
    ['/a/b/c.jpg', 'c.jpg', '/a/b'],
    ['C:\\x\\y.png', 'y.png', 'C:\\x'],
    ['/a/b/', '', '/a/b'],
    ['/top', 'top', ''],
    ['plain', 'plain', ''],
  ])('%s has base %s and folder %s', (path, base, dir) => {
    expect(baseName(path)).toBe(base);
    expect(dirName(path)).toBe(dir);
  });

  it.each([
    ['/v/clip.MP4', 'video'],
    ['/v/stream.ts', 'video'],
    ['/p/a.HEIC', 'photo'],
    ['/p/anim.gif', 'photo'],
    ['/s/song.flac', 'audio'],
    ['/d/book.pdf', 'doc'],
    ['/d/notes.txt', 'doc'],
    ['/d/noextension', 'doc'],
  ])('%s is a %s', (path, kind) => expect(fileKindOfPath(path)).toBe(kind));

  it.each([
    ['/v/clip.MP4', 'video'],
    ['/p/anim.gif', 'photo'],
    ['/s/song.flac', 'audio'],
    ['/d/book.PDF', 'doc'],
    ['/d/comic.cbz', 'doc'],
    ['/d/slides.pptx', 'doc'],
    ['/d/novel.epub', 'doc'],
    ['/d/notes.txt', 'others'],
    ['/d/archive.zip', 'others'],
    ['/d/blob.bin', 'others'],
    ['/d/noextension', 'others'],
    ['/d.pdf/noextension', 'others'],
  ])('%s is filtered and counted as %s', (path, kind) => expect(groupKindOfPath(path)).toBe(kind));
});
