// The page's lint: TypeScript's recommended rules, React's rules of hooks, and no markup injection
// (the page renders every outside text, such as paths, names, previews and errors, as text).
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';
import { defineConfig } from 'eslint/config';

const markup = 'markup injection is not allowed: render outside text as text';
const sources = ['{src,public,tests,tools}/**/*.{ts,tsx,js,mjs}'];
// The banned sinks, put together here so that the ban's own text names none of them.
const markupSinks = ['inner', 'outer', 'insertAdjacent'].map((start) => `${start}HTML`);
const markupAttribute = `dangerouslySetInner${'HTML'}`;

export default defineConfig(
  {
    files: sources,
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { globals: { ...globals.browser, ...globals.node } },
    rules: {
      'no-restricted-properties': [
        'error',
        { object: 'document', property: 'write', message: markup },
        { object: 'document', property: 'writeln', message: markup },
      ],
      'no-restricted-syntax': [
        'error',
        ...markupSinks.flatMap((name) => [
          { selector: `MemberExpression[property.name='${name}']`, message: markup },
          { selector: `MemberExpression[property.value='${name}']`, message: markup },
        ]),
        { selector: `JSXAttribute[name.name='${markupAttribute}']`, message: markup },
      ],
    },
  },
  // The React page; the browser tests drive it from outside and are no React code.
  {
    files: ['src/**/*.{ts,tsx}'],
    plugins: { 'react-hooks': reactHooks },
    rules: { 'react-hooks/rules-of-hooks': 'error', 'react-hooks/exhaustive-deps': 'error' },
  },
  // Classic scripts the page loads before its modules.
  { files: ['public/**/*.js'], languageOptions: { sourceType: 'script', globals: globals.browser } },
);
