// Runs before the first paint: the theme of the last start, or the system's light or dark.
(function () {
  var theme = null;
  try {
    theme = window.localStorage.getItem('nx_boot_theme');
  } catch (error) {
    theme = null;
  }
  if (!theme || !/^[a-z0-9-]{1,40}$/.test(theme)) {
    var dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
    theme = dark ? 'dark' : 'light';
  }
  document.documentElement.setAttribute('data-theme', theme);
})();
