// The types of build-test-page.mjs for the page tests.
export function buildTestPage(out: string): void;
