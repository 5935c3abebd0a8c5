// Settings' changes go through the page: the service, then the state again.
import { change } from '../../lib/settings';
import { page } from '../../lib/state.svelte';

export const host = { refresh: page.refresh, toast: page.toast };

// Sends a change (a call of the service), then fetches the state again.
export function send(run: () => Promise<unknown>, success = ''): Promise<boolean> {
  return change(host, run, success);
}
