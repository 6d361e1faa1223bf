// Texts with a count whose words change with it: the dictionary holds the general form, and the
// languages that need them give the other forms here by plural category, so no sentence reads
// "1 files".
import { fill, languageOf, type Dictionary, type LanguageCode } from './language';

type Forms = Partial<Record<Intl.LDMLPluralRule, string>>;

const kForms: Partial<Record<LanguageCode, Record<string, Forms>>> = {
  EN: {
    confirmDelete: { one: 'Are you sure you want to delete {count} file?' },
    confirmDeleteHard: { one: 'Delete {count} file PERMANENTLY? This cannot be undone.' },
    confirmDeleteBig: {
      one: 'Delete {count} file — {pct}% of the scanned library? Double-check the selection before confirming.',
    },
    filesAndSize: { one: '{count} file, {size}' },
  },
  RU: {
    filesAndSize: { one: '{count} файл, {size}', few: '{count} файла, {size}' },
  },
  ES: {
    confirmDelete: { one: '¿Seguro que quieres eliminar {count} archivo?' },
    confirmDeleteHard: { one: '¿Eliminar {count} archivo PARA SIEMPRE? No se puede deshacer.' },
    confirmDeleteBig: {
      one: '¿Eliminar {count} archivo, el {pct}% de la biblioteca escaneada? Revisa la selección antes de confirmar.',
    },
    filesAndSize: { one: '{count} archivo, {size}' },
  },
  DE: {
    confirmDelete: { one: 'Möchten Sie wirklich {count} Datei löschen?' },
    confirmDeleteHard: { one: '{count} Datei ENDGÜLTIG löschen? Das kann nicht rückgängig gemacht werden.' },
    confirmDeleteBig: {
      one: '{count} Datei löschen — {pct}% der gescannten Bibliothek? Prüfen Sie die Auswahl vor dem Bestätigen noch einmal.',
    },
    filesAndSize: { one: '{count} Datei, {size}' },
  },
  FR: {
    confirmDelete: { one: 'Voulez-vous vraiment supprimer {count} fichier ?' },
    confirmDeleteHard: { one: 'Supprimer DÉFINITIVEMENT {count} fichier ? Cette action est irréversible.' },
    confirmDeleteBig: {
      one: 'Supprimer {count} fichier, soit {pct}% de la bibliothèque analysée ? Vérifiez la sélection avant de confirmer.',
    },
    filesAndSize: { one: '{count} fichier, {size}' },
  },
  PT: {
    confirmDelete: { one: 'Tem certeza de que deseja apagar {count} arquivo?' },
    confirmDeleteHard: { one: 'Apagar {count} arquivo PERMANENTEMENTE? Isto não pode ser desfeito.' },
    confirmDeleteBig: {
      one: 'Apagar {count} arquivo — {pct}% da biblioteca varrida? Confira a seleção antes de confirmar.',
    },
    filesAndSize: { one: '{count} arquivo, {size}' },
  },
};

const rules = new Map<LanguageCode, Intl.PluralRules>();

function categoryOf(language: LanguageCode, count: number): Intl.LDMLPluralRule {
  let rule = rules.get(language);
  if (rule === undefined) {
    rule = new Intl.PluralRules(language.toLowerCase());
    rules.set(language, rule);
  }
  return rule.select(count);
}

// The text of `key` in the form its count asks for, with {count} and the other values filled in.
export function fillCount(
  dictionary: Dictionary,
  key: string,
  count: number,
  values: Record<string, string | number> = {},
): string {
  const language = languageOf(dictionary);
  const form = kForms[language]?.[key]?.[categoryOf(language, count)];
  return fill(form ?? dictionary[key] ?? '', { ...values, count });
}

// Every form given, for the dictionaries' own checks.
export function allForms(): [LanguageCode, string, string][] {
  const listed: [LanguageCode, string, string][] = [];
  for (const [language, keys] of Object.entries(kForms) as [LanguageCode, Record<string, Forms>][])
    for (const [key, forms] of Object.entries(keys))
      for (const text of Object.values(forms)) listed.push([language, key, text]);
  return listed;
}
