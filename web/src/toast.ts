// Toasts: one polite live region at the end of the body; each toast stays 3400 ms, then leaves.
import { errorMessage } from './errors';
import { fill, type Dictionary } from './i18n/language';
import { iconElement } from './icons/Icon';
import type { IconName } from './icons/glyphs';

export type ToastKind = 'success' | 'error' | 'info';

const kShownMs = 3400;
const kLeavingMs = 260;
const kIcons: Record<ToastKind, IconName> = { success: 'check', error: 'close', info: 'bell' };

let stack: HTMLElement | null = null;

function container(): HTMLElement {
  if (stack === null || !stack.isConnected) {
    stack = document.createElement('div');
    stack.className = 'toast-stack';
    stack.setAttribute('role', 'status');
    stack.setAttribute('aria-live', 'polite');
    document.body.appendChild(stack);
  }
  return stack;
}

export function showToast(kind: ToastKind, text: string): void {
  const toast = document.createElement('div');
  toast.className = `toast ${kind}`;
  const icon = iconElement(kIcons[kind]);
  const message = document.createElement('span');
  message.className = 'toast-text';
  message.textContent = text;
  toast.append(icon, message);
  container().appendChild(toast);
  setTimeout(() => {
    toast.classList.add('leaving');
    setTimeout(() => toast.remove(), kLeavingMs);
  }, kShownMs);
}

// A failed call's toast: the error as the user reads it, after the dictionary's prefix.
export function showErrorToast(dictionary: Dictionary, error: unknown): void {
  showToast('error', fill(dictionary.errPrefix, { err: errorMessage(error, dictionary) }));
}
