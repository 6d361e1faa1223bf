import { describe, expect, it } from 'vitest';
import { errorMessage } from './errors';
import { getDictionary } from './i18n/language';

describe('errorMessage', () => {
  const en = getDictionary('EN');
  it.each([
    ['OUT_OF_SCOPE:/a/b.jpg', 'File is outside the scanned area: /a/b.jpg'],
    ['NO_FILE', 'File does not exist'],
    ['NO_SCAN_DIR', 'Scan folder does not exist or is not a folder'],
    ['OUT_OF_SCOPE:/a\nb', 'File is outside the scanned area: /a\nb'],
    ['Something went wrong', 'Something went wrong'],
    ['X', 'X'],
    ['UNLISTED_CODE:detail', 'UNLISTED_CODE:detail'],
    ['SCAN_CANCELLED', 'SCAN_CANCELLED'],
  ])('%j shows %j', (error, text) => expect(errorMessage(error, en)).toBe(text));

  it('takes the message of an Error and maps it in the chosen language', () => {
    expect(errorMessage(new Error('NO_DEST_DIR'), en)).toBe('Destination folder does not exist');
    expect(errorMessage('NO_FILE', getDictionary('DE'))).toBe('Die Datei existiert nicht');
  });
});
