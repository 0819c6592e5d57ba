// Interface analytics: events go to the application's TrackUIEvent with their
// properties as JSON text. Recording never fails the interface.
import { call } from './bridge';

export type EventProps = Record<string, unknown>;

export function trackUIEvent(name: string, props: EventProps = {}): void {
  call('TrackUIEvent', name, JSON.stringify(props)).catch(() => {});
}

// Runs a user action and records it with "ok", plus "error" when it failed; the
// action's own outcome is passed on unchanged.
export async function tracked<T>(name: string, props: EventProps, action: () => Promise<T>): Promise<T> {
  try {
    const result = await action();
    trackUIEvent(name, { ...props, ok: true });
    return result;
  } catch (err) {
    trackUIEvent(name, { ...props, ok: false, error: errorText(err) });
    throw err;
  }
}

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
