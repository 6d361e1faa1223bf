// Which parts of the page are open: the sidebar and its tab, the help, the appearance dialog
// and the compare view (with its volumes per path).
import { useCallback, useState } from 'react';
import { readSetting, writeSetting } from './settings';

export type SidebarTab = 'scan' | 'analytics';

export function usePanels() {
  const [tab, setTab] = useState<SidebarTab>('scan');
  const [sidebarCollapsed, setSidebarCollapsed] = useState(() => readSetting('nx_sidebar_collapsed') === '1');
  const [helpOpen, setHelpOpen] = useState(false);
  const [appearanceOpen, setAppearanceOpen] = useState(false);
  const [compareOpen, setCompareOpen] = useState(false);
  // The compare view's volume per path; a path never set plays at half volume.
  const [volumes, setVolumes] = useState<ReadonlyMap<string, number>>(new Map());

  const toggleSidebar = useCallback(() => {
    setSidebarCollapsed((current) => {
      writeSetting('nx_sidebar_collapsed', current ? '0' : '1');
      return !current;
    });
  }, []);

  const setVolume = (path: string, volume: number) => setVolumes((current) => new Map(current).set(path, volume));

  return {
    tab,
    setTab,
    sidebarCollapsed,
    toggleSidebar,
    helpOpen,
    setHelpOpen,
    appearanceOpen,
    setAppearanceOpen,
    compareOpen,
    setCompareOpen,
    volumes,
    setVolume,
  };
}

export type Panels = ReturnType<typeof usePanels>;
