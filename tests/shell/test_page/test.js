// Collects what the checks driven from native code look at.
window.moduleRan = true;
window.violations = [];
document.addEventListener('securitypolicyviolation', (event) => {
    window.violations.push(`${event.effectiveDirective} ${event.blockedURI}`);
});
if (window.__PAIRWICK__) {
    window.__PAIRWICK__.listen('single-instance', () => {
        window.__PAIRWICK__.invoke('note', { text: 'RAISED' });
    });
    // Whether the view is open to WebKitWebDriver, before the page says it is ready.
    window.__PAIRWICK__.invoke('note', { text: `WEBDRIVER ${navigator.webdriver === true}` })
        .then(() => window.__PAIRWICK__.invoke('note', { text: 'PAGE_READY' }));
}
