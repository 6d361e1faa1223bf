// The controls every shared transport draws: the play button, the mute button and the position
// slider a scrub drives. The compare view, the inspector and the viewers use the same ones.
import type { Dictionary } from '../i18n/language';
import { Icon } from '../icons/Icon';
import type { Scrub } from './useScrub';

export function PlayToggle(props: {
  className: string;
  playing: boolean;
  dictionary: Dictionary;
  onToggle: () => void;
}) {
  const d = props.dictionary;
  return (
    <button
      type="button"
      className={`btn ${props.className}`}
      title={props.playing ? d.pauseAllVideos : d.playAllVideos}
      onClick={props.onToggle}
    >
      <Icon name={props.playing ? 'pause' : 'play'} />
    </button>
  );
}

export function MuteToggle(props: { className: string; muted: boolean; title: string; onToggle: () => void }) {
  return (
    <button
      type="button"
      className={`btn ${props.className}${props.muted ? ' active' : ''}`}
      title={props.title}
      onClick={props.onToggle}
    >
      <Icon name={props.muted ? 'muted' : 'volume'} />
    </button>
  );
}

// The position in thousandths; moves, presses and releases go to the scrub.
export function ScrubSlider(props: { className: string; value: number; scrub: Scrub }) {
  const { scrub } = props;
  return (
    <input
      type="range"
      className={props.className}
      min={0}
      max={1000}
      value={props.value}
      onChange={(event) => scrub.move(Number(event.target.value))}
      onPointerDown={scrub.press}
      onPointerUp={scrub.release}
      onPointerCancel={scrub.release}
    />
  );
}
