// Runs before the first paint: the theme the page applied last, so the start does not flash the
// light default. Without one, a dark desktop gets the default dark theme.
(function () {
  let theme;
  try {
    theme = window.localStorage.getItem('nx_boot_theme');
  } catch {
    theme = null;
  }
  if (!theme || !/^(light|dark|oled)-[a-z0-9-]{1,40}$/.test(theme)) {
    const dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
    theme = dark ? 'dark-slate' : null;
  }
  try {
    if (theme) document.documentElement.setAttribute('data-theme', theme);
  } catch {
    // The page applies its theme itself once it runs.
  }
})();
