import { defineConfig } from 'vitest/config';

// The real application under Xvfb, driven through WebKitWebDriver.
export default defineConfig({
  test: {
    include: ['tests/app/**/*.test.ts'],
    environment: 'node',
    // Above a start that never reaches the driver (150 s) and the wait for its program to end
    // (90 + 30 s), so that such a test fails with its own error rather than this limit's.
    testTimeout: 300_000,
    // A hook may end a program that stopped answering: the driver's limits, one after the other.
    hookTimeout: 300_000,
    fileParallelism: false,
    // Each test's line as it ends, so that a run stopped from outside still shows how far it got.
    reporters: ['verbose'],
  },
});
