import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { distDir, shippedDir } from './harness';

// The fake's setup global survives minifying, unlike its function names.
const kFakeMark = '__PAIRWICK_FAKE__';

function filesWithFake(dir: string): string[] {
  return readdirSync(dir, { recursive: true, encoding: 'utf8' })
    .filter((file) => /\.(js|html)$/.test(file))
    .filter((file) => readFileSync(join(dir, file), 'utf8').includes(kFakeMark));
}

describe('the built page', () => {
  it('ships no fake bridge', () => {
    expect(filesWithFake(shippedDir())).toEqual([]);
  });

  it("has the fake in the tests' build only", () => {
    expect(filesWithFake(distDir())).not.toEqual([]);
  });
});
