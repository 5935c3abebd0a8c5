// The words the application, this front end and the group server exchange:
// one vocabulary (wire/vocabulary.json) that the application's build and the
// group server read too.
import { busy, errors, operations, statuses } from '../../../wire/vocabulary.json';

export type ErrorCode = string;
export type SaveStatus = string;
export type Operation = string;

// Every refusal code, longest first, so no code's prefix is taken for it.
export const CODES: readonly ErrorCode[] = errors.map((e) => e.word).sort((a, b) => b.length - a.length);
export const STATUSES: readonly SaveStatus[] = statuses.map((s) => s.word);
export const BUSY: readonly string[] = busy.map((b) => b.word);
export const OPERATIONS: readonly Operation[] = operations;
