// The confirmation dialog's request: one at a time, answered through the promise it returns.
import { useCallback, useRef, useState } from 'react';
import type { ConfirmRequest, ConfirmType, DeleteAnswer } from './ConfirmDialog';

export function useConfirm() {
  const [request, setRequest] = useState<ConfirmRequest | null>(null);
  // The window's key handler reads the request of this moment, not of its last render.
  const requestRef = useRef(request);
  requestRef.current = request;

  const askConfirm = useCallback(
    (message: string, type: ConfirmType, count?: number) =>
      new Promise<boolean | DeleteAnswer>((resolve) => {
        setRequest({
          message,
          type,
          count,
          answer: (value) => {
            setRequest(null);
            resolve(value);
          },
        });
      }),
    [],
  );

  return { request, requestRef, askConfirm };
}

export type AskConfirm = ReturnType<typeof useConfirm>['askConfirm'];
