// Settings' changes go through the page: the service, then the state again.
import { call } from '../../lib/bridge';
import { change } from '../../lib/settings';
import { page } from '../../lib/state.svelte';

export const host = { call, refresh: page.refresh, toast: page.toast };

export function send(op: string, args: unknown[], success = ''): Promise<boolean> {
  return change(host, op, args, success);
}
