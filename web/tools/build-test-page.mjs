// Builds the page with the fake bridge (vite's "test" mode) into the folder given as the first
// argument, never the shipped build's: for the page tests and the results table benchmark.
//   node tools/build-test-page.mjs OUT
import { spawnSync } from 'node:child_process';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = fileURLToPath(new URL('..', import.meta.url));

function run(args, env) {
  const result = spawnSync(process.execPath, args, { cwd: web, env: { ...process.env, ...env }, encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`node ${args.join(' ')} failed:\n${result.stdout}${result.stderr}`);
}

export function buildTestPage(out) {
  run(['tools/fonts.mjs'], {});
  // The shipped build's settings but for the fake; a test runner's NODE_ENV would make a
  // development build.
  run(['node_modules/vite/bin/vite.js', 'build', '--mode', 'test', '--logLevel', 'warn'], {
    NODE_ENV: 'production',
    PAIRWICK_WEB_OUT: resolve(out),
  });
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  if (!process.argv[2]) {
    console.error('build-test-page: name the folder to build into');
    process.exit(2);
  }
  buildTestPage(process.argv[2]);
}
