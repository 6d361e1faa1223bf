import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// PAIRWICK_WEB_OUT: where the build goes (the CMake build tree); dist/ otherwise.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: process.env.PAIRWICK_WEB_OUT ?? 'dist',
    emptyOutDir: true,
    // Every asset stays a file of its own: the page's policy and the embedding want no data: URLs.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    sourcemap: false,
  },
});
