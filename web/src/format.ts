// Helpers every screen shares: sizes, times, paths and file kinds.

const kUnits = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];

export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B';
  const i = Math.min(5, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  const value = Math.round((bytes / 1024 ** i) * 10) / 10;
  return `${String(value).replace(/\.0$/, '')} ${kUnits[i]}`;
}

export function formatTime(seconds: number, padded = false): string {
  if (!Number.isFinite(seconds) || seconds < 0) return padded ? '00:00' : '0:00';
  const minutes = Math.floor(seconds / 60);
  const rest = Math.floor(seconds % 60);
  const head = padded ? String(minutes).padStart(2, '0') : String(minutes);
  return `${head}:${String(rest).padStart(2, '0')}`;
}

function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
}

export function baseName(path: string): string {
  return path.slice(lastSeparator(path) + 1);
}

export function dirName(path: string): string {
  const at = lastSeparator(path);
  return at <= 0 ? '' : path.slice(0, at);
}

export type FileKind = 'video' | 'photo' | 'audio' | 'doc';

const kVideo = 'mp4 mov mkv webm avi m4v wmv flv 3gp mpeg mpg ts vob ogv m2ts asf'.split(' ');
const kPhoto = 'jpg jpeg png webp bmp heic heif gif avif svg tif tiff cr2 cr3 nef arw dng orf rw2 raw'.split(' ');
const kAudio = 'mp3 wav flac aac m4a wma ape opus ogg'.split(' ');

export function extensionOf(path: string): string {
  const dot = path.lastIndexOf('.');
  return dot < 0 ? '' : path.slice(dot + 1).toLowerCase();
}

export function fileKindOfPath(path: string): FileKind {
  const extension = extensionOf(path);
  if (kVideo.includes(extension)) return 'video';
  if (kPhoto.includes(extension)) return 'photo';
  if (kAudio.includes(extension)) return 'audio';
  return 'doc';
}

// What the filters and the counts of kinds tell apart: documents as the grouping knows them, and
// every other file that is no photo, video or audio under "others".
export type GroupKind = FileKind | 'others';

const kDocument = 'pdf cbz cbr fb2 doc xls ppt key epub docx xlsx pptx'.split(' ');

export function groupKindOfPath(path: string): GroupKind {
  const kind = fileKindOfPath(path);
  if (kind !== 'doc') return kind;
  return kDocument.includes(extensionOf(baseName(path))) ? 'doc' : 'others';
}

const kText = 'txt md json js ts tsx css html xml yaml yml ini conf log rs toml py sh bat'.split(' ');

// The viewers' own tests beside the kinds: text files, paged documents and animations.
export function isTextPath(path: string): boolean {
  return kText.includes(extensionOf(path));
}

export function isDocumentPath(path: string): boolean {
  const extension = extensionOf(path);
  return extension === 'pdf' || extension === 'cbz';
}

export function isGifPath(path: string): boolean {
  return extensionOf(path) === 'gif';
}

// The extension in upper case as badges show it, or the stand-in when there is none.
export function extensionLabel(path: string, none = 'FILE'): string {
  const extension = extensionOf(baseName(path));
  return extension === '' ? none : extension.toUpperCase();
}
