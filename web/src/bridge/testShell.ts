// Test builds only (the page tests' build and the unit tests): without the shell, the fake bridge
// answers, set up by the test through window.__PAIRWICK_FAKE__ before the page loads.
import { setStandInForTests } from './bridge';
import { createFakeBridge } from './fake';

setStandInForTests(() => createFakeBridge(typeof window !== 'undefined' ? window.__PAIRWICK_FAKE__ : undefined));
