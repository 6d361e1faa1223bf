import { defineConfig } from 'vitest/config';

// The built page in Debian's Chromium, driven by playwright-core, with the fake bridge.
export default defineConfig({
  test: {
    include: ['tests/page/**/*.test.ts'],
    globalSetup: ['tests/page/build.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
