// The first bytes of a text file, as they are.
import { useEffect, useState } from 'react';
import { invoke } from '../bridge/bridge';
import type { Dictionary } from '../i18n/language';
import { AlertSign } from './common';

export function TextPreview({ path, dictionary: d }: { path: string; dictionary: Dictionary }) {
  const [state, setState] = useState<{ path: string; text: string | null; failed: boolean } | null>(null);
  useEffect(() => {
    let live = true;
    invoke('read_text_file_preview', { path }).then(
      (text) => live && setState({ path, text, failed: false }),
      () => live && setState({ path, text: null, failed: true }),
    );
    return () => {
      live = false;
    };
  }, [path]);
  if (state === null || state.path !== path) return <div className="text-preview viewer-loading">{d.readingFile}</div>;
  if (state.failed)
    return (
      <div className="text-preview viewer-error">
        <AlertSign />
        <div>{d.errTextRead}</div>
      </div>
    );
  return <pre className="text-preview">{state.text}</pre>;
}
