// A GIF animation: still frames from the native side to step through, the file itself while it
// plays. Driven by its own controls, or from outside by the multi preview and the compare view.
import { useEffect, useRef, useState, type WheelEvent } from 'react';
import { convertFileSrc } from '../bridge/bridge';
import type { Dictionary } from '../i18n/language';
import { kBlankImage } from './common';
import { firstStill, loadPage, pageCount, stepFrame } from './pageLoading';
import { Icon } from '../icons/Icon';
import { PlayToggle } from './TransportControls';

export interface GifTransport {
  playing: boolean;
  // 0 to 1 over the frames.
  ratio: number;
  scrubbing: boolean;
}

interface Props {
  path: string;
  dictionary: Dictionary;
  outside?: GifTransport;
  hideControls?: boolean;
}

function clampFrame(frame: number, count: number): number {
  return Math.max(0, Math.min(count - 1, frame));
}

export function GifPlayer({ path, dictionary: d, outside, hideControls }: Props) {
  const [count, setCount] = useState(0);
  const [failed, setFailed] = useState(false);
  const [ownFrame, setOwnFrame] = useState(0);
  const [ownPlaying, setOwnPlaying] = useState(false);
  const [still, setStill] = useState<string | null>(null);
  const request = useRef(0);

  useEffect(() => {
    let live = true;
    setCount(0);
    setFailed(false);
    setOwnPlaying(false);
    setStill(null);
    pageCount(path).then(
      (frames) => {
        if (!live) return;
        setCount(frames);
        if (frames > 0) setOwnFrame(firstStill(frames));
      },
      () => live && setFailed(true),
    );
    return () => {
      live = false;
    };
  }, [path]);

  const controlled = outside !== undefined;
  const playing = controlled ? outside.playing && !outside.scrubbing : ownPlaying;
  const frame = controlled ? clampFrame(Math.round(outside.ratio * (count - 1)), count) : ownFrame;

  useEffect(() => {
    if (count <= 0 || playing) return;
    const number = ++request.current;
    loadPage(path, frame).then(
      (url) => number === request.current && setStill(url),
      () => number === request.current && setStill(null),
    );
  }, [path, frame, count, playing]);

  const step = (by: number) => {
    setOwnPlaying(false);
    setOwnFrame((current) => stepFrame(current, by, count));
  };
  const onSliderWheel = (event: WheelEvent) => {
    if (event.deltaY !== 0) step(event.deltaY > 0 ? 1 : -1);
  };

  const source = failed || playing ? convertFileSrc(path) : (still ?? kBlankImage);
  return (
    <div className="gif-player" data-frame={count > 0 ? frame + 1 : 0} data-playing={playing}>
      <img className="gif-image" src={source} alt="" />
      {!hideControls && !controlled && (
        <div className="gif-controls">
          <button
            type="button"
            className="btn gif-prev"
            title={d.prevFrame}
            aria-label={d.prevFrame}
            onClick={() => step(-1)}
          >
            <Icon name="prev" />
          </button>
          <PlayToggle
            className="gif-play"
            playing={ownPlaying}
            dictionary={d}
            onToggle={() => setOwnPlaying((current) => !current)}
          />
          <input
            type="range"
            className="gif-slider"
            min={0}
            max={Math.max(0, count - 1)}
            value={frame}
            onWheel={onSliderWheel}
            onChange={(event) => {
              setOwnPlaying(false);
              setOwnFrame(clampFrame(Number(event.target.value), count));
            }}
          />
          <button
            type="button"
            className="btn gif-next"
            title={d.nextFrame}
            aria-label={d.nextFrame}
            onClick={() => step(1)}
          >
            <Icon name="next" />
          </button>
          <span className="gif-frame-number">
            {count > 0 ? frame + 1 : 0}/{count}
          </span>
        </div>
      )}
    </div>
  );
}
