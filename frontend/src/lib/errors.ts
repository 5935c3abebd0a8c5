// Errors arrive as text; a refusal the screens must recognise starts with its
// code word ("conflict: ..."), which picks the remedy. The codes are the
// vocabulary's, so every code the application sends is taken off the message.
import { CODES, type ErrorCode } from './wire';

export { CODES };

export interface SplitError {
  code: ErrorCode | 'error';
  message: string;
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  return '';
}

export function splitError(e: unknown): SplitError {
  const text = errorText(e) || 'Something went wrong';
  for (const code of CODES) {
    if (text.startsWith(`${code}: `)) return { code, message: text.slice(code.length + 2) };
  }
  return { code: 'error', message: text };
}
