// The header's theme button, named after the style or theme in effect, and the dialog it opens.
// It holds the appearance state, so the theme applies from the page's first render on.
import type { Dictionary } from '../i18n/language';
import './appearance.css';
import { activeSlot } from './model';
import { themeDisplayName } from './themes';
import { ThemeSettingsModal } from './ThemeSettingsModal';
import type { Scale } from './useScale';
import { useThemeSettings } from './useThemeSettings';
import { Icon } from '../icons/Icon';

interface AppearanceControlProps {
  dictionary: Dictionary;
  scale: Scale;
  // Held by the page, whose key handler closes the dialog too.
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

export function AppearanceControl({ dictionary, scale, open, onOpenChange: setOpen }: AppearanceControlProps) {
  const settings = useThemeSettings(dictionary);
  const slot = activeSlot(settings.state, settings.systemDark);
  return (
    <>
      <button
        type="button"
        className="btn theme-button"
        data-testid="theme-button"
        aria-haspopup="dialog"
        onClick={() => setOpen(true)}
      >
        <Icon name="palette" />
        {slot ? slot.name : themeDisplayName(settings.theme)}
      </button>
      {open && (
        <ThemeSettingsModal
          dictionary={dictionary}
          settings={settings}
          scale={scale}
          onClose={() => {
            setOpen(false);
          }}
        />
      )}
    </>
  );
}
