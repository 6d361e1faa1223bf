// The media elements on screen by id (the path): what the compare view keeps in step and what
// its start gate counts.
import { createContext, useContext, useMemo, type ReactNode } from 'react';
import type { MediaSnapshot } from './syncTick';

export type MediaKind = 'native' | 'hls';

interface Entry {
  element: HTMLMediaElement;
  kind: MediaKind;
  duration: number;
}

export class MediaRegistry {
  private readonly entries = new Map<string, Entry>();

  register(id: string, element: HTMLMediaElement, kind: MediaKind, duration: number | null): void {
    this.entries.set(id, { element, kind, duration: duration !== null && duration > 0 ? duration : 0 });
  }

  // Only the element that registered goes: a newer one under the same id stays.
  unregister(id: string, element?: HTMLMediaElement): void {
    const entry = this.entries.get(id);
    if (entry !== undefined && (element === undefined || entry.element === element)) this.entries.delete(id);
  }

  snapshot(): MediaSnapshot[] {
    return [...this.entries].map(([id, { element, kind, duration }]) => ({
      id,
      kind,
      time: element.currentTime,
      duration: duration > 0 ? duration : Number.isFinite(element.duration) ? element.duration : 0,
      paused: element.paused,
      seeking: element.seeking,
    }));
  }

  elements(): { id: string; element: HTMLMediaElement }[] {
    return [...this.entries].map(([id, { element }]) => ({ id, element }));
  }

  element(id: string): HTMLMediaElement | undefined {
    return this.entries.get(id)?.element;
  }
}

const RegistryContext = createContext<MediaRegistry | null>(null);

export function MediaRegistryProvider({ children }: { children: ReactNode }) {
  const registry = useMemo(() => new MediaRegistry(), []);
  return <RegistryContext.Provider value={registry}>{children}</RegistryContext.Provider>;
}

export function useMediaRegistry(): MediaRegistry | null {
  return useContext(RegistryContext);
}
