// One page of a document at a time: requests wait 150 ms for the next, and only the newest
// request's answer is shown.
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../errors';
import { loadPage } from './pageLoading';

export const kPageDebounceMs = 150;

export interface PageState {
  url: string | null;
  loading: boolean;
  error: string | null;
}

export function usePageLoader(path: string, index: number | null): PageState {
  const [state, setState] = useState<PageState>({ url: null, loading: index !== null, error: null });
  const request = useRef(0);
  useEffect(() => {
    if (index === null) return undefined;
    const number = ++request.current;
    setState((current) => ({ ...current, loading: true }));
    const timer = setTimeout(() => {
      loadPage(path, index).then(
        (url) => {
          if (number === request.current) setState({ url, loading: false, error: null });
        },
        (error: unknown) => {
          if (number === request.current) setState({ url: null, loading: false, error: errorText(error) });
        },
      );
    }, kPageDebounceMs);
    return () => clearTimeout(timer);
  }, [path, index]);
  return state;
}
