// What the keyboard focus is on, for the window's key handler: text entry and sliders (where keys
// belong to the field) and pressable controls (where Space and Enter press them).
const kTextInputTypes = new Set(['text', 'search', 'number', 'email', 'password', 'tel', 'url', 'range']);

export function isTextField(element: Element | null): boolean {
  if (element === null) return false;
  if (element instanceof HTMLTextAreaElement || element instanceof HTMLSelectElement) return true;
  if (element instanceof HTMLInputElement) return kTextInputTypes.has(element.type);
  if (element instanceof HTMLElement && element.isContentEditable) return true;
  return element.closest('[role="menu"], [role="listbox"]') !== null;
}

export function isPressable(element: Element | null): boolean {
  if (element === null) return false;
  return element.closest('button, a[href], input, select, textarea, [role="button"], [role="columnheader"]') !== null;
}
