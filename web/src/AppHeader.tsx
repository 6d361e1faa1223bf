// The page's header: the brand, the results toolbar after a scan, the language menu, the
// appearance control and the help button.
import { AppearanceControl } from './appearance/AppearanceControl';
import type { Scale } from './appearance/useScale';
import { kLanguageLabels, kLanguages, type Dictionary, type LanguagePref } from './i18n/language';
import { Icon } from './icons/Icon';
import type { Panels } from './usePanels';

export interface AppHeaderProps {
  dictionary: Dictionary;
  // The toolbar is shown over a finished scan's groups.
  toolbar: boolean;
  compareDisabled: boolean;
  onExpandAll: () => void;
  onCollapseAll: () => void;
  onCompare: () => void;
  pref: LanguagePref;
  onPref: (pref: LanguagePref) => void;
  scale: Scale;
  panels: Panels;
}

export function AppHeader({ dictionary, panels, ...props }: AppHeaderProps) {
  return (
    <header className="app-header">
      <img className="logo" src="/logo.svg" alt="" width={28} height={28} />
      <h1 className="brand">
        <span className="brand-title">{dictionary.title}</span>
        <span className="brand-subtitle">{dictionary.subtitle}</span>
      </h1>
      <span className="tagline">{dictionary.tagline}</span>
      {props.toolbar && (
        <div className="header-toolbar">
          <button type="button" className="btn btn-expand-all" onClick={props.onExpandAll}>
            {dictionary.expandAll}
          </button>
          <button type="button" className="btn btn-collapse-all" onClick={props.onCollapseAll}>
            {dictionary.collapseAll}
          </button>
          <button type="button" className="btn btn-compare" disabled={props.compareDisabled} onClick={props.onCompare}>
            {dictionary.compareSideBySide}
          </button>
        </div>
      )}
      <div className="header-actions">
        <label className="language-menu">
          <Icon name="globe" />
          <select
            aria-label={dictionary.language}
            value={props.pref}
            onChange={(event) => props.onPref(event.target.value as LanguagePref)}
          >
            <option value="system">{dictionary.languageSystem}</option>
            {kLanguages.map((language) => (
              <option key={language} value={language}>
                {kLanguageLabels[language]}
              </option>
            ))}
          </select>
        </label>
        <AppearanceControl
          dictionary={dictionary}
          scale={props.scale}
          open={panels.appearanceOpen}
          onOpenChange={panels.setAppearanceOpen}
        />
        <button
          type="button"
          className="btn btn-help"
          data-testid="help-button"
          title={`${dictionary.help} (F1)`}
          onClick={() => panels.setHelpOpen(true)}
        >
          ?
        </button>
      </div>
    </header>
  );
}
