import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'jsdom',
    // Without a shell, the fake bridge answers.
    setupFiles: ['src/bridge/testShell.ts'],
  },
});
