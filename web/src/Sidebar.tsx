// The sidebar: its tabs, the scan panel, and the analytics of a scan's groups.
import { AnalyticsTab } from './results/AnalyticsTab';
import { duplicateCount } from './results/groupsView';
import { kKeepStrategies, kStrategyLabelKeys } from './results/keepBest';
import { kDistributionKinds } from './results/marks';
import type { GroupsView } from './results/useGroupsView';
import type { ResultsStore } from './results/useResultsStore';
import { ProgressBox, ScanPanel } from './scan/ScanPanel';
import type { ScanFlow } from './scan/useScanFlow';
import type { ScanSettings } from './scan/useScanSettings';
import type { Dictionary } from './i18n/language';
import { useMemo } from 'react';
import type { Panels, SidebarTab } from './usePanels';

// The sidebar's tabs and the keys of their labels.
const kTabs: [SidebarTab, string][] = [
  ['scan', 'tabScan'],
  ['analytics', 'tabAnalytics'],
];

export interface SidebarProps {
  dictionary: Dictionary;
  panels: Panels;
  settings: ScanSettings;
  flow: ScanFlow;
  store: ResultsStore;
  view: GroupsView;
  fileOpPending: boolean;
  onDelete: () => void;
}

export function Sidebar({ dictionary, panels, settings, flow, store, view, ...props }: SidebarProps) {
  const { groups } = store;
  const { scanning, progress } = flow;
  const duplicates = useMemo(() => duplicateCount(groups), [groups]);
  const analyticsDisabled = !scanning && groups.length === 0;
  const shownTab: SidebarTab = analyticsDisabled ? 'scan' : panels.tab;
  return (
    <aside className="sidebar">
      <div className="tabs" role="tablist">
        {kTabs.map(([name, label]) => (
          <button
            key={name}
            type="button"
            role="tab"
            data-tab={name}
            aria-selected={shownTab === name}
            disabled={name === 'analytics' && analyticsDisabled}
            className={`tab${shownTab === name ? ' active' : ''}`}
            onClick={() => panels.setTab(name)}
          >
            {dictionary[label]}
          </button>
        ))}
      </div>
      {shownTab === 'scan' ? (
        <ScanPanel
          dictionary={dictionary}
          mode={settings.mode}
          folders={settings.folders}
          preset={settings.preset}
          threshold={settings.threshold}
          kinds={settings.kinds}
          scanning={scanning}
          cancelling={flow.cancelling}
          progress={progress}
          elapsed={flow.elapsed}
          reclusterInFlight={flow.reclusterInFlight}
          onMode={settings.setMode}
          onTypeFolder={settings.typeFolder}
          onPickFolder={(side) => void settings.pickFolder(side)}
          onAddFolders={(side) => void settings.addFolders(side)}
          onRemoveExtra={settings.removeExtra}
          onPreset={flow.choosePreset}
          onSliderMove={() => settings.setPreset('custom')}
          onThreshold={flow.changeThreshold}
          onKinds={settings.setKinds}
          onStart={() => void flow.startScan()}
          onCancel={flow.cancelScan}
          onClearCache={() => void flow.clearCache()}
        />
      ) : (
        <AnalyticsTab
          dictionary={dictionary}
          progressBox={
            scanning && (
              <ProgressBox
                dictionary={dictionary}
                progress={progress}
                elapsed={flow.elapsed}
                cancelling={flow.cancelling}
                onCancel={flow.cancelScan}
              />
            )
          }
          typeFilter={view.typeFilter}
          onTypeFilter={view.setTypeFilter}
          strategies={kKeepStrategies.map((value) => [value, dictionary[kStrategyLabelKeys[value]]])}
          strategy={store.strategy}
          onStrategy={store.changeStrategy}
          onAutoSelect={store.autoSelect}
          scanTime={flow.scanTime}
          totalFiles={
            scanning && progress ? `${progress.current} / ${progress.total}` : String(flow.scannedFilesCount ?? 0)
          }
          speed={flow.speed}
          duplicates={duplicates}
          markedSize={store.markedSize}
          markedCount={store.results.marks.size}
          deleteDisabled={props.fileOpPending || store.markedDeletable.length === 0}
          onDelete={props.onDelete}
          shares={kDistributionKinds.map((kind) => ({ kind, ...store.figures[kind] }))}
        />
      )}
    </aside>
  );
}
