// The front-end log: lines batched to `frontend_log`, at most 200 per call, sent 400 ms after the
// first waiting line or at once when the page goes away.
import { invoke } from './bridge/bridge';

const kBatchLines = 200;
const kBatchDelayMs = 400;

let waiting: string[] = [];
let timer: ReturnType<typeof setTimeout> | null = null;

function textOf(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value !== null && typeof value === 'object') {
    try {
      return JSON.stringify(value) ?? String(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}

export function flushLog(): void {
  if (timer !== null) {
    clearTimeout(timer);
    timer = null;
  }
  if (waiting.length === 0) return;
  const message = waiting.join('\n');
  waiting = [];
  invoke('frontend_log', { message }).catch(() => {});
}

// The media server's token is the first path segment of its URLs and its only credential: no
// logged line carries it.
export function maskTokens(text: string): string {
  return text.replace(/(\bhttps?:\/\/[^/\s"'<>]+\/)[^/\s"'<>?#]+/g, '$1***');
}

export function frontendLog(...values: unknown[]): void {
  const line = maskTokens(values.map(textOf).join(' '));
  if (waiting.length >= kBatchLines) flushLog();
  waiting.push(line);
  if (timer === null) timer = setTimeout(flushLog, kBatchDelayMs);
}

export function installErrorReporting(target: Window = window): void {
  target.addEventListener('error', (event: ErrorEvent) => {
    frontendLog(`[JS-ERROR] ${event.message} @ ${event.filename}:${event.lineno}`);
  });
  target.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    frontendLog(`[JS-UNHANDLED] ${textOf(event.reason)}`);
  });
  target.addEventListener('pagehide', flushLog);
}
