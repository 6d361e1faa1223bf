// A PDF or CBZ read page by page: buttons, a slider and the wheel, one page per 200 ms.
import { useEffect, useRef, useState, type WheelEvent } from 'react';
import { errorMessage } from '../errors';
import { extensionLabel } from '../format';
import { fill, type Dictionary } from '../i18n/language';
import { AlertSign } from './common';
import { pageCount, WheelGate } from './pageLoading';
import { usePageLoader } from './usePageLoader';

interface CountState {
  path: string;
  count: number | null;
  error: unknown;
  done: boolean;
}

// The page count of a path, asked again whenever the path changes.
export function usePageCount(path: string): CountState {
  const [state, setState] = useState<CountState>({ path, count: null, error: null, done: false });
  useEffect(() => {
    let live = true;
    setState({ path, count: null, error: null, done: false });
    pageCount(path).then(
      (count) => live && setState({ path, count, error: null, done: true }),
      (error: unknown) => live && setState({ path, count: null, error, done: true }),
    );
    return () => {
      live = false;
    };
  }, [path]);
  return state.path === path ? state : { path, count: null, error: null, done: false };
}

export function DocumentReader({ path, dictionary: d }: { path: string; dictionary: Dictionary }) {
  const counted = usePageCount(path);
  const count = counted.count ?? 0;
  const [page, setPage] = useState(1);
  const wheel = useRef(new WheelGate());
  useEffect(() => setPage(1), [path]);
  const shown = usePageLoader(path, count >= 1 ? Math.min(page, count) - 1 : null);

  const goTo = (next: number) => setPage(Math.max(1, Math.min(count, next)));
  const onWheel = (event: WheelEvent) => {
    if (count < 1 || event.deltaY === 0 || !wheel.current.admit(performance.now())) return;
    goTo(page + (event.deltaY > 0 ? 1 : -1));
  };

  const loading = !counted.done || (count >= 1 && shown.loading);
  const error = counted.error ?? shown.error;
  const ext = extensionLabel(path, 'DOC');
  let body;
  if (loading && shown.url === null) body = <div className="viewer-loading">{d.loading}</div>;
  else if (shown.url !== null)
    body = <img className="doc-page-image" src={shown.url} alt={fill(d.pageAlt, { n: page })} />;
  else
    body = (
      <div className="viewer-error">
        <AlertSign />
        <div>{fill(d.errDocDisplay, { ext })}</div>
        {error !== null && error !== undefined && <div className="viewer-error-text">{errorMessage(error, d)}</div>}
        {(error === null || error === undefined) && ext === 'PDF' && <div>{d.pdfiumRequired}</div>}
      </div>
    );
  return (
    <div className="doc-reader" data-page={page} data-count={count} onWheel={onWheel}>
      <div className="doc-reader-page">{body}</div>
      {count >= 1 && (
        <div className="doc-reader-controls">
          <button
            type="button"
            className="btn doc-prev"
            title={d.prevPage}
            aria-label={d.prevPage}
            disabled={page <= 1}
            onClick={() => goTo(page - 1)}
          >
            ‹
          </button>
          <input
            type="range"
            className="doc-slider"
            min={1}
            max={count}
            value={page}
            onChange={(event) => goTo(Number(event.target.value))}
          />
          <button
            type="button"
            className="btn doc-next"
            title={d.nextPage}
            aria-label={d.nextPage}
            disabled={page >= count}
            onClick={() => goTo(page + 1)}
          >
            ›
          </button>
          <span className="doc-page-number">
            {page} / {count}
          </span>
        </div>
      )}
    </div>
  );
}
