import { defineConfig } from 'vitest/config';

// The real application under Xvfb, driven through WebKitWebDriver.
export default defineConfig({
  test: {
    include: ['tests/app/**/*.test.ts'],
    environment: 'node',
    testTimeout: 240_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
