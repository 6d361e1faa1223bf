// Global setup of the page tests: the page built with the fake bridge (vite's "test" mode) into
// a folder of its own, never the shipped build's.
import { spawnSync } from 'node:child_process';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { TestProject } from 'vitest/node';

declare module 'vitest' {
  export interface ProvidedContext {
    testDist: string;
  }
}

const web = fileURLToPath(new URL('../..', import.meta.url));

function run(command: string, args: string[], env: Record<string, string>): void {
  const result = spawnSync(command, args, { cwd: web, env: { ...process.env, ...env }, encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed:\n${result.stdout}${result.stderr}`);
}

export default function setup(project: TestProject): void {
  const out = resolve(process.env.PAIRWICK_TEST_DIST ?? `${web}test-output/page-dist`);
  run(process.execPath, ['tools/fonts.mjs'], {});
  // The shipped build's settings but for the fake; vitest's own NODE_ENV would make a development build.
  run(process.execPath, ['node_modules/vite/bin/vite.js', 'build', '--mode', 'test', '--logLevel', 'warn'], {
    NODE_ENV: 'production',
    PAIRWICK_WEB_OUT: out,
  });
  project.provide('testDist', out);
}
