// The application's root: composes the page's concerns (scan, results, file actions, keys,
// panels) and lays out the header, the sidebar, the results and the overlays.
import { useMemo, useRef } from 'react';
import { useScale } from './appearance/useScale';
import { AppHeader } from './AppHeader';
import { CompareModal, type CompareKeys } from './compare/CompareModal';
import { MediaRegistryProvider } from './compare/mediaRegistry';
import { ConfirmDialog } from './ConfirmDialog';
import { useFileOps } from './fileops/useFileOps';
import { InspectorPane } from './inspector/InspectorPane';
import { previewFilesOf } from './inspector/previewFiles';
import { useWindowKeys } from './keyboard/useWindowKeys';
import { Results } from './Results';
import { ContextMenu } from './results/ContextMenu';
import { HelpOverlay } from './results/HelpOverlay';
import { autoSelectCurrentGroup, markFile, toggleMark } from './results/marks';
import { folderBadge } from './results/reference';
import type { RowContext } from './results/ResultsTreeTable';
import { tableNumberOf } from './results/tableModel';
import { useGroupsView } from './results/useGroupsView';
import { useResultsStore } from './results/useResultsStore';
import { useRowSelection } from './results/useRowSelection';
import { useScanFlow } from './scan/useScanFlow';
import { useScanSettings } from './scan/useScanSettings';
import { Sidebar } from './Sidebar';
import { useBackgroundChecks } from './useBackgroundChecks';
import { useConfirm } from './useConfirm';
import { useLanguage } from './useLanguage';
import { usePanels } from './usePanels';

export function App() {
  const { pref, setPref, code, dictionary } = useLanguage();
  const scale = useScale();
  const dict = useRef(dictionary);
  dict.current = dictionary;
  const scanningRef = useRef(false);
  const compareKeys = useRef<CompareKeys | null>(null);

  const confirm = useConfirm();
  const panels = usePanels();
  const settings = useScanSettings(dict, scanningRef);
  const store = useResultsStore(settings.mode);
  const flow = useScanFlow({ dict, scanningRef, settings, store, panels, askConfirm: confirm.askConfirm });
  const { groups, results, selection, canDelete, bestOf, setMarks } = store;
  const view = useGroupsView(groups);
  const rows = useRowSelection(store, view);
  const fileOps = useFileOps({
    dict,
    store,
    scannedFilesCount: flow.scannedFilesCount,
    askConfirm: confirm.askConfirm,
    closeCompare: () => panels.setCompareOpen(false),
  });
  useBackgroundChecks(dict);

  const openCompare = () => {
    const { groups: current, selectedGroupId } = store.resultsRef.current;
    if (current.some((group) => group.id === selectedGroupId)) panels.setCompareOpen(true);
  };
  useWindowKeys({
    panels,
    confirmRef: confirm.requestRef,
    compareKeys,
    rows,
    store,
    view,
    openCompare,
    deleteMarked: (permanentOnly) => void fileOps.deleteMarked(permanentOnly),
    moveMarked: () => void fileOps.moveMarked(),
  });

  const dual = settings.mode === 'dual';
  const context: RowContext = {
    expanded: view.expanded,
    selectedGroupId: results.selectedGroupId,
    focusedPath: results.focusedPath,
    selectedPaths: selection.paths,
    marks: results.marks,
    bestOf,
    dual,
    isDeletable: canDelete,
    badgeOf: (path) => folderBadge(path, store.roots, { ref: dictionary.badgeRef, inbox: dictionary.badgeInbox }),
  };
  const previewFiles = useMemo(
    () => previewFilesOf(groups, selection.paths, results.focusedPath),
    [groups, selection.paths, results.focusedPath],
  );
  const toggleMarkOf = (path: string) => setMarks((marks) => toggleMark(marks, path, canDelete));
  const currentGroup = groups.find((group) => group.id === results.selectedGroupId) ?? null;
  const { menu } = rows;

  return (
    <MediaRegistryProvider>
      <div
        className={`app ${scale.className}`.trim()}
        style={scale.style}
        data-language={code}
        data-scanning={flow.scanning}
      >
        <AppHeader
          dictionary={dictionary}
          toolbar={!flow.scanning && groups.length > 0}
          compareDisabled={currentGroup === null}
          onExpandAll={view.expandAll}
          onCollapseAll={view.collapseAll}
          onCompare={openCompare}
          pref={pref}
          onPref={setPref}
          scale={scale}
          panels={panels}
        />
        <div className="app-body">
          {!panels.sidebarCollapsed && (
            <Sidebar
              dictionary={dictionary}
              panels={panels}
              settings={settings}
              flow={flow}
              store={store}
              view={view}
              fileOpPending={fileOps.pending}
              onDelete={() => void fileOps.deleteMarked(false)}
            />
          )}
          <main className="results-area" data-file-op-pending={fileOps.pending}>
            <Results
              dictionary={dictionary}
              totalGroups={groups.length}
              processedGroups={view.processed.length}
              rows={view.table.rows}
              context={context}
              sort={view.sort}
              onSort={view.changeSort}
              onEmptyClick={rows.onEmptyClick}
              scrollTarget={view.scrollTarget}
              scanDone={flow.scanDone}
              scanning={flow.scanning}
              allResolved={store.allResolved}
              scannedFilesCount={flow.scannedFilesCount}
              threshold={settings.threshold}
              search={view.search}
              searchBox={view.searchBox}
              onSearch={view.setSearch}
              onResetFilters={view.resetFilters}
              sidebarCollapsed={panels.sidebarCollapsed}
              onToggleSidebar={panels.toggleSidebar}
              onToggleExpand={view.toggleExpand}
              {...rows.handlers}
              onToggleMark={toggleMarkOf}
              onPin={store.pin}
            />
          </main>
          {groups.length > 0 && (
            <InspectorPane
              dictionary={dictionary}
              previewFiles={previewFiles}
              selectedPaths={selection.paths}
              onFocusAlone={rows.focusAlone}
            />
          )}
        </div>
        {menu && (
          <ContextMenu
            dictionary={dictionary}
            x={menu.x}
            y={menu.y}
            marked={results.marks.has(menu.file.path)}
            deletable={canDelete(menu.file.path)}
            onToggleMark={() => toggleMarkOf(menu.file.path)}
            onPin={() => store.pin(menu.group, menu.file.path)}
            onCompare={() => {
              store.focusFile(menu.group, menu.file.path);
              panels.setCompareOpen(true);
            }}
            onReveal={() => void fileOps.reveal(menu.file.path)}
            onMarkForDeletion={() => setMarks((marks) => markFile(marks, menu.file.path, canDelete))}
            onClose={rows.closeMenu}
          />
        )}
        {panels.compareOpen && currentGroup !== null && (
          <CompareModal
            key={currentGroup.id}
            dictionary={dictionary}
            group={currentGroup}
            groupNumber={tableNumberOf(view.processed, groups, currentGroup)}
            marks={results.marks}
            bestPath={bestOf(currentGroup)}
            isDeletable={canDelete}
            badgeOf={(path) => (dual ? context.badgeOf(path) : null)}
            volumes={panels.volumes}
            onVolume={panels.setVolume}
            onToggleMark={toggleMarkOf}
            onAutoSelect={() =>
              setMarks((marks) => autoSelectCurrentGroup(marks, currentGroup, bestOf(currentGroup), canDelete))
            }
            onApply={(deletion) => void fileOps.applyCompare(deletion)}
            onClose={() => panels.setCompareOpen(false)}
            keys={compareKeys}
          />
        )}
        {panels.helpOpen && <HelpOverlay dictionary={dictionary} onClose={() => panels.setHelpOpen(false)} />}
        {confirm.request && <ConfirmDialog request={confirm.request} dictionary={dictionary} />}
      </div>
    </MediaRegistryProvider>
  );
}
