import react from '@vitejs/plugin-react';
import { defineConfig, type Plugin } from 'vite';

// The page tests' build (mode "test"): the fake bridge's module runs before the page's own.
function fakeBridge(): Plugin {
  return {
    name: 'pairwick-fake-bridge',
    transformIndexHtml: {
      order: 'pre',
      handler: () => [
        { tag: 'script', attrs: { type: 'module', src: '/src/bridge/testShell.ts' }, injectTo: 'head-prepend' },
      ],
    },
  };
}

// PAIRWICK_WEB_OUT: where the build goes (the CMake build tree); dist/ otherwise.
export default defineConfig(({ mode }) => ({
  plugins: [react(), ...(mode === 'test' ? [fakeBridge()] : [])],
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
}));
