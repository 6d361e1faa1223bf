// A subframe of the application's own origin: no bridge, no key.
window.hasBridge = typeof window.__PAIRWICK__ !== 'undefined';
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
window.result = channel
    ? channel.postMessage({ cmd: 'echo', args: { from: 'frame' } }).then(
          (value) => `resolved ${JSON.stringify(value)}`,
          (error) => `rejected ${(error && error.message) || error}`)
    : Promise.resolve('no channel');
