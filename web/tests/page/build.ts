// Global setup of the page tests: the page built with the fake bridge into a folder of its own,
// never the shipped build's.
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { TestProject } from 'vitest/node';
import { buildTestPage } from '../../tools/build-test-page.mjs';

declare module 'vitest' {
  export interface ProvidedContext {
    testDist: string;
  }
}

const web = fileURLToPath(new URL('../..', import.meta.url));

export default function setup(project: TestProject): void {
  const out = resolve(process.env.PAIRWICK_TEST_DIST ?? `${web}test-output/page-dist`);
  buildTestPage(out);
  project.provide('testDist', out);
}
