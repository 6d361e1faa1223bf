// The confirmation dialog: one request at a time, above everything. Escape or a click outside
// answers no; keys other than Escape reach the count field and nothing behind the dialog.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { fill, type Dictionary } from './i18n/language';

export type ConfirmType = 'confirm' | 'delete';
export type DeleteAnswer = 'trash' | 'permanent' | null;

export interface ConfirmRequest {
  message: string;
  type: ConfirmType;
  count?: number;
  answer: (value: boolean | DeleteAnswer) => void;
}

export function ConfirmDialog({ request, dictionary }: { request: ConfirmRequest; dictionary: Dictionary }) {
  const [typed, setTyped] = useState('');
  const box = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const no = request.type === 'delete' ? null : false;
  const countMatches = request.count === undefined || typed.trim() === String(request.count);

  useEffect(() => {
    setTyped('');
    (field.current ?? box.current)?.focus();
  }, [request]);

  const onKeyDown = (event: KeyboardEvent) => {
    event.stopPropagation();
    if (event.key === 'Escape') {
      event.preventDefault();
      request.answer(no);
    }
  };

  return (
    <div className="confirm-backdrop" onMouseDown={() => request.answer(no)}>
      <div
        className="confirm-dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="confirm-message"
        tabIndex={-1}
        ref={box}
        onKeyDown={onKeyDown}
        onMouseDown={(event) => event.stopPropagation()}
      >
        {/* The sentence, the file names and the total size come as lines: each is a block. */}
        <div id="confirm-message" className="confirm-message">
          {request.message
            .split('\n')
            .filter((line) => line.trim() !== '')
            .map((line, index) => (
              <p key={index} className="confirm-line">
                {line}
              </p>
            ))}
        </div>
        {request.count !== undefined && (
          <input
            ref={field}
            className="confirm-count"
            inputMode="numeric"
            placeholder={fill(dictionary.confirmTypeCount, { count: request.count })}
            value={typed}
            onChange={(event) => setTyped(event.target.value)}
          />
        )}
        <div className="confirm-buttons">
          <button type="button" className="btn" onClick={() => request.answer(no)}>
            {dictionary.cancel}
          </button>
          {request.type === 'confirm' ? (
            <button
              type="button"
              className="btn btn-primary"
              disabled={!countMatches}
              onClick={() => request.answer(true)}
            >
              {dictionary.confirm}
            </button>
          ) : (
            <>
              <button type="button" className="btn btn-success" onClick={() => request.answer('trash')}>
                {dictionary.toTrash}
              </button>
              <button
                type="button"
                className="btn btn-danger"
                disabled={!countMatches}
                onClick={() => request.answer('permanent')}
              >
                {dictionary.permanently}
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}
