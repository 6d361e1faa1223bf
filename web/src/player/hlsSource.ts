// Puts an HLS playlist on a video element: natively where the webview plays HLS itself, through
// hls.js over Media Source Extensions where it does not (the Linux webview).
import type { ErrorData } from 'hls.js';

export const kHlsType = 'application/vnd.apple.mpegurl';

export interface HlsAttachment {
  detach: () => void;
}

export function playsHlsNatively(element: HTMLMediaElement): boolean {
  return element.canPlayType(kHlsType) !== '';
}

// `onFatal` is told when the stream cannot go on, as a media error of the element would be.
export function attachHls(element: HTMLVideoElement, url: string, onFatal: (reason: string) => void): HlsAttachment {
  if (playsHlsNatively(element)) {
    element.src = url;
    return {
      detach: () => {
        element.removeAttribute('src');
        element.load();
      },
    };
  }
  let detached = false;
  let instance: { destroy: () => void } | null = null;
  void import('hls.js/light').then(({ default: Hls }) => {
    if (detached) return;
    if (!Hls.isSupported()) {
      onFatal('MSE unavailable');
      return;
    }
    // No worker: the page's policy admits no blob: workers.
    const hls = new Hls({ enableWorker: false });
    instance = hls;
    let recoveries = 0;
    hls.on(Hls.Events.ERROR, (_event, data: ErrorData) => {
      if (!data.fatal || detached) return;
      // A media error is often recoverable once; a network error of a live encode likewise.
      if (recoveries < 1 && data.type === Hls.ErrorTypes.MEDIA_ERROR) {
        recoveries += 1;
        hls.recoverMediaError();
        return;
      }
      onFatal(`${data.type}: ${data.details}`);
    });
    hls.loadSource(url);
    hls.attachMedia(element);
  });
  return {
    detach: () => {
      detached = true;
      instance?.destroy();
      instance = null;
    },
  };
}
