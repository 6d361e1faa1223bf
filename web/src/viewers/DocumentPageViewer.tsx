// One page of a document picked by a ratio (the document slider of the multi preview and of the
// compare view), and the first page as a thumbnail.
import { errorMessage } from '../errors';
import { extensionLabel } from '../format';
import { fill, type Dictionary } from '../i18n/language';
import { AlertSign } from './common';
import { usePageCount } from './DocumentReader';
import { pageAtRatio } from './pageLoading';
import { usePageLoader } from './usePageLoader';
import { Icon } from '../icons/Icon';

interface Props {
  path: string;
  // 0 to 1; none shows the first page.
  ratio?: number | null;
  dictionary: Dictionary;
}

export function DocumentPageViewer({ path, ratio, dictionary: d }: Props) {
  const needsCount = ratio !== undefined && ratio !== null;
  const counted = usePageCount(path);
  let page: number | null = 0;
  if (needsCount) page = !counted.done ? null : counted.count === null ? 0 : pageAtRatio(ratio, counted.count);
  const shown = usePageLoader(path, page);
  const ext = extensionLabel(path, 'DOC');
  if (shown.url !== null)
    return (
      <div className="doc-page" data-page={page ?? 0}>
        <img className="doc-page-image" src={shown.url} alt={fill(d.pageAlt, { n: (page ?? 0) + 1 })} />
      </div>
    );
  if (page === null || shown.loading) return <div className="doc-page viewer-loading">{d.loading}</div>;
  return (
    <div className="doc-page viewer-error">
      <AlertSign />
      <div>{fill(d.errDocPage, { ext })}</div>
      {shown.error !== null && <div className="viewer-error-text">{errorMessage(shown.error, d)}</div>}
    </div>
  );
}

export function DocumentThumb({ path }: { path: string }) {
  const shown = usePageLoader(path, 0);
  const ext = extensionLabel(path, 'DOC');
  if (shown.url !== null) return <img className="doc-thumb" src={shown.url} alt="" loading="lazy" />;
  if (shown.loading)
    return (
      <div className="doc-thumb doc-thumb-placeholder">
        {ext === 'PDF' ? (
          <>
            <span className="doc-sign">
              <Icon name="doc" />
            </span>
            <span>PDF</span>
          </>
        ) : (
          <span className="doc-sign doc-sign--waiting">
            <Icon name="file" />
          </span>
        )}
      </div>
    );
  return (
    <div className="doc-thumb doc-thumb-placeholder">
      <span className="doc-sign">
        <Icon name="doc" />
      </span>
      <span>{ext}</span>
    </div>
  );
}
