import { describe, expect, it } from 'vitest';
import { getDictionary } from './language';
import { allForms, fillCount } from './plural';

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((match) => match[1]).sort();

describe('word forms by count', () => {
  it.each([
    ['EN', 'confirmDelete', 1, 'Are you sure you want to delete 1 file?'],
    ['EN', 'confirmDelete', 2, 'Are you sure you want to delete 2 files?'],
    ['EN', 'confirmDeleteHard', 1, 'Delete 1 file PERMANENTLY? This cannot be undone.'],
    ['DE', 'confirmDelete', 1, 'Möchten Sie wirklich 1 Datei löschen?'],
    ['FR', 'confirmDeleteHard', 1, 'Supprimer DÉFINITIVEMENT 1 fichier ? Cette action est irréversible.'],
    ['ES', 'filesAndSize', 1, '1 archivo, 2 KB'],
    ['PT', 'filesAndSize', 3, '3 arquivos, 2 KB'],
    ['RU', 'filesAndSize', 1, '1 файл, 2 KB'],
    ['RU', 'filesAndSize', 3, '3 файла, 2 KB'],
    ['RU', 'filesAndSize', 5, '5 файлов, 2 KB'],
    ['RU', 'filesAndSize', 21, '21 файл, 2 KB'],
    ['RU', 'confirmDelete', 1, 'Вы уверены, что хотите удалить файлов: 1?'],
    ['JA', 'filesAndSize', 1, '1 個のファイル、2 KB'],
  ])('%s %s with %d reads %j', (language, key, count, text) => {
    expect(fillCount(getDictionary(language), key, count, { size: '2 KB' })).toBe(text);
  });

  it('gives every form the placeholders of the dictionary text it stands for', () => {
    for (const [language, key, text] of allForms())
      expect([language, key, placeholders(text)]).toEqual([language, key, placeholders(getDictionary(language)[key])]);
  });
});
