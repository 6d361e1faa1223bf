// The native command contract as the page sees it: every command with its argument keys in
// reading order and its reply, and the events the native side sends.

export interface GroupFile {
  path: string;
  size: number;
  mtime: number | null;
  phash: string | null;
  resolution: string;
  duration: number | null;
  codec: string;
  sharpness: number | null;
  fps: number | null;
  last_scan: number | null;
  similarity: number | null;
}

export interface DuplicateGroup {
  id: number;
  files: GroupFile[];
}

export interface FileOpResult {
  processed: string[];
  failed: string[];
}

export interface ScanProgress {
  current: number;
  total: number;
  messageKind: 'indexing' | 'processing' | 'vectorizing' | 'clustering' | string;
  path: string | null;
}

export interface HlsStart {
  url: string;
  duration: number;
  width: number;
}

export interface CompositeCell {
  path: string;
  row: number;
  col: number;
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface CompositeLayout {
  layout: { rows: number; cols: number; cell_w: number; cell_h: number };
  content_w: number;
  content_h: number;
  cells: CompositeCell[];
}

export interface CompositeStream {
  content_w: number;
  content_h: number;
  cells: CompositeCell[];
  url: string;
  duration: number;
  start_at: number;
  broken: string[];
}

export interface VideoSlideshow {
  duration: number;
  resolution: string;
  frames: string[];
  audio_path: string | null;
}

interface CompositeArgs {
  paths: string[];
  cellWidth?: number | null;
  cols?: number | null;
  ars?: number[] | null;
  audio?: boolean | null;
  muted?: boolean[] | null;
  startAt?: number | null;
  bg?: string | null;
}

type NoArgs = Record<string, never>;

export interface Commands {
  start_scan: {
    args: {
      pathA: string;
      pathB?: string | null;
      extraPaths?: string[] | null;
      refPaths?: string[] | null;
      scanPhotos: boolean;
      scanVideos: boolean;
      scanAudio: boolean;
      scanDocs: boolean;
      scanOthers: boolean;
      threshold: number;
    };
    reply: DuplicateGroup[];
  };
  recluster: { args: { threshold: number }; reply: DuplicateGroup[] };
  cancel_scan: { args: NoArgs; reply: null };
  clear_cache: { args: NoArgs; reply: null };
  delete_files: { args: { files: string[] }; reply: FileOpResult };
  delete_files_permanent: { args: { files: string[] }; reply: FileOpResult };
  move_files: { args: { files: string[]; destDir: string }; reply: FileOpResult };
  select_folder: { args: NoArgs; reply: string | null };
  select_folders: { args: NoArgs; reply: string[] };
  show_in_folder: { args: { path: string }; reply: null };
  canonical_paths: { args: { paths: string[] }; reply: string[] };
  read_text_file_preview: { args: { path: string }; reply: string };
  get_discrete_metadata: { args: { path: string }; reply: number };
  get_discrete_frame: { args: { path: string; index: number }; reply: string };
  get_video_poster: { args: { path: string }; reply: string };
  get_video_slideshow: { args: { path: string }; reply: VideoSlideshow };
  is_video_native: { args: { path: string }; reply: boolean };
  ensure_playable_mp4: { args: { path: string }; reply: string | null };
  get_video_duration: { args: { path: string }; reply: number };
  get_video_resolution: { args: { path: string }; reply: string };
  start_hls_stream: { args: { path: string; width: number }; reply: HlsStart };
  stop_hls_stream: { args: { path: string }; reply: null };
  get_hls_base_url: { args: NoArgs; reply: string };
  start_composite_stream: { args: CompositeArgs; reply: CompositeStream };
  stop_composite_stream: { args: CompositeArgs; reply: null };
  composite_layout: {
    args: Pick<CompositeArgs, 'paths' | 'cellWidth' | 'cols' | 'ars'>;
    reply: CompositeLayout;
  };
  frontend_log: { args: { message: string }; reply: null };
  latest_version: { args: NoArgs; reply: string };
  probe_file: { args: NoArgs; reply: string };
  probe_mode: { args: NoArgs; reply: string };
  probe_scan_dir: { args: NoArgs; reply: string };
  probe_play_delay: { args: NoArgs; reply: number };
  probe_cmp_mute_ms: { args: NoArgs; reply: number };
  probe_exit_ms: { args: NoArgs; reply: number };
  probe_scrub_ms: { args: NoArgs; reply: number };
  probe_scrub_pct: { args: NoArgs; reply: number };
  probe_drag_steps: { args: NoArgs; reply: number };
  probe_drag_repeat: { args: NoArgs; reply: number };
  probe_scan_pct: { args: NoArgs; reply: number };
}

export type CommandName = keyof Commands;
export type ArgsOf<C extends CommandName> = Commands[C]['args'];
export type ReplyOf<C extends CommandName> = Commands[C]['reply'];

export interface Events {
  'scan-progress': ScanProgress;
  composite_ready: CompositeStream & {
    key: string;
    layout: CompositeLayout['layout'];
    paths: string[];
    audio: boolean;
    muted: boolean[];
  };
  composite_failed: {
    paths: string[];
    start_at: number;
    reason: string;
    audio: boolean;
    muted: boolean[];
  };
  hls_ready: { path: string; url: string; duration: number };
  // The shell's own: files dropped on the window.
  'drag-drop': { paths: string[] };
}

export type EventName = keyof Events;

const composite = ['paths', '?cellWidth', '?cols', '?ars', '?audio', '?muted', '?startAt', '?bg'];
const none: string[] = [];

// Argument keys in the router's reading order; "?" marks an optional key. The fake bridge checks
// calls against this table the way the router does.
export const kCommandKeys: { readonly [C in CommandName]: readonly string[] } = {
  start_scan: [
    'pathA',
    '?pathB',
    '?extraPaths',
    '?refPaths',
    'scanPhotos',
    'scanVideos',
    'scanAudio',
    'scanDocs',
    'scanOthers',
    'threshold',
  ],
  recluster: ['threshold'],
  cancel_scan: none,
  clear_cache: none,
  delete_files: ['files'],
  delete_files_permanent: ['files'],
  move_files: ['files', 'destDir'],
  select_folder: none,
  select_folders: none,
  show_in_folder: ['path'],
  canonical_paths: ['paths'],
  read_text_file_preview: ['path'],
  get_discrete_metadata: ['path'],
  get_discrete_frame: ['path', 'index'],
  get_video_poster: ['path'],
  get_video_slideshow: ['path'],
  is_video_native: ['path'],
  ensure_playable_mp4: ['path'],
  get_video_duration: ['path'],
  get_video_resolution: ['path'],
  start_hls_stream: ['path', 'width'],
  stop_hls_stream: ['path'],
  get_hls_base_url: none,
  start_composite_stream: composite,
  stop_composite_stream: composite,
  composite_layout: ['paths', '?cellWidth', '?cols', '?ars'],
  frontend_log: ['message'],
  latest_version: none,
  probe_file: none,
  probe_mode: none,
  probe_scan_dir: none,
  probe_play_delay: none,
  probe_cmp_mute_ms: none,
  probe_exit_ms: none,
  probe_scrub_ms: none,
  probe_scrub_pct: none,
  probe_drag_steps: none,
  probe_drag_repeat: none,
  probe_scan_pct: none,
};

// The contract's events; the shell's drop event comes beside them.
export const kContractEvents: readonly EventName[] = [
  'scan-progress',
  'composite_ready',
  'composite_failed',
  'hls_ready',
];
export const kDropEvent = 'drag-drop';

// The router's refusal texts.
export function commandNotFound(name: string): string {
  return `Command ${name} not found`;
}

export function missingKey(command: string, key: string): string {
  return `invalid args \`${key}\` for command \`${command}\`: command ${command} missing required key ${key}`;
}
