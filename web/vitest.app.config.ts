import { defineConfig } from 'vitest/config';

// The real application under Xvfb, driven through WebKitWebDriver.
export default defineConfig({
  test: {
    include: ['tests/app/**/*.test.ts'],
    environment: 'node',
    testTimeout: 240_000,
    // A hook may end a program that stopped answering: the driver's limits, one after the other.
    hookTimeout: 300_000,
    fileParallelism: false,
    // Each test's line as it ends, so that a run stopped from outside still shows how far it got.
    reporters: ['verbose'],
  },
});
