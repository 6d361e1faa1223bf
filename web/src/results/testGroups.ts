// Group records for the logic tests: every field at a neutral value unless the test gives it.
import type { DuplicateGroup, GroupFile } from '../bridge/contract';

export function groupFile(path: string, fields: Partial<GroupFile> = {}): GroupFile {
  return {
    path,
    size: 1,
    mtime: 0,
    phash: null,
    resolution: '-',
    duration: 0,
    codec: '',
    sharpness: 0,
    fps: 0,
    last_scan: 0,
    similarity: 1,
    ...fields,
  };
}

export function groupOf(id: number, ...files: (string | GroupFile)[]): DuplicateGroup {
  return { id, files: files.map((entry) => (typeof entry === 'string' ? groupFile(entry) : entry)) };
}
