// Minimal front end until the real one lands: shows that the bridge answers.
const status = document.getElementById('status');
const bridge = window.__PAIRWICK__;
if (bridge) {
    status.textContent = 'ready';
    bridge.listen('drag-drop', (event) => {
        status.textContent = event.payload.paths.join('\n');
    });
} else {
    status.textContent = 'no bridge';
}
