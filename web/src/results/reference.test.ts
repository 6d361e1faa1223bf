import { describe, expect, it } from 'vitest';
import { deletablePredicate, folderBadge, isInsideFolder, scanRootsOf } from './reference';

describe('reference folders', () => {
  it.each([
    ['/a', '/a', true],
    ['/a/b.jpg', '/a', true],
    ['/a/b.jpg', '/a/', true],
    ['C:\\a\\b.jpg', 'C:\\a\\', true],
    ['/ab/c.jpg', '/a', false],
    ['/a', '/a/b', false],
    ['/a/b.jpg', '/', true],
    ['/a/b.jpg', '', false],
  ])('%s inside %s: %s', (path, folder, expected) => expect(isInsideFolder(path, folder)).toBe(expected));

  it('protects reference files only in two-folder mode, by the roots given', () => {
    const roots = scanRootsOf({ a: '/ref', aExtra: ['/ref2', ''], b: '/in', bExtra: [], extra: ['/other'] });
    expect(roots).toEqual({ reference: ['/ref', '/ref2'], inbox: ['/in'] });
    const dual = deletablePredicate('dual', roots);
    expect([dual('/ref/a.jpg'), dual('/ref2/a.jpg'), dual('/in/a.jpg'), dual('/elsewhere/a.jpg')]).toEqual([
      false,
      false,
      true,
      true,
    ]);
    expect(deletablePredicate('single', roots)('/ref/a.jpg')).toBe(true);
  });

  it('follows the roots frozen at the scan, not later folder fields', () => {
    const folders = { a: '/ref', aExtra: [], b: '/in', bExtra: [], extra: [] };
    const frozen = scanRootsOf(folders);
    folders.a = '/changed';
    expect(deletablePredicate('dual', frozen)('/ref/a.jpg')).toBe(false);
  });

  const labels = { ref: 'REF', inbox: 'INBOX' };
  it.each([
    [['/r'], ['/i'], '/r/a.jpg', { className: 'ref', label: 'REF', hint: '/r' }],
    [['/r', '/s'], ['/i'], '/s/a.jpg', { className: 'ref', label: 'REF 2', hint: '/s' }],
    [['/r'], ['/i'], '/i/a.jpg', { className: 'inbox', label: 'INBOX', hint: '/i' }],
    [['/r'], ['/i', '/j'], '/j/a.jpg', { className: 'inbox', label: 'INBOX 2', hint: '/j' }],
    [['/r'], ['/i', '/j'], '/k/a.jpg', { className: 'inbox', label: 'INBOX', hint: '' }],
  ])('badge of %j %j %s', (reference, inbox, path, badge) =>
    expect(folderBadge(path, { reference, inbox }, labels)).toEqual(badge),
  );
});
