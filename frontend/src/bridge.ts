// The page's way to the application: `call` runs an exported operation and `onEvent`
// listens to a named event. The transport is chosen once: the desktop window's
// handler, the browser-mode server (a ?token= in the page address), or placeholders.
import { createDesktopTransport, desktopHandler } from './bridge/desktop';
import type { EventListener } from './bridge/events';
import { createHttpTransport } from './bridge/http';
import { placeholderFor, type OperationName } from './bridge/operations';
import type { BridgeMode, Transport } from './bridge/transport';

export type { BridgeMode, EventListener, OperationName, Transport };

// Outside the shell (a plain dev server, a test page) reads answer empty values and
// writes do nothing, so every screen can still render.
export function createPlaceholderTransport(): Transport {
  return {
    mode: 'placeholder',
    call: async (op) => placeholderFor(op),
    on: () => () => {},
  };
}

export function selectTransport(win: { location: { href: string } }): Transport {
  const handler = desktopHandler(win);
  if (handler) return createDesktopTransport(win, handler);

  const url = new URL(win.location.href);
  const token = url.searchParams.get('token');
  if (token && (url.protocol === 'http:' || url.protocol === 'https:')) {
    return createHttpTransport({ origin: url.origin, token });
  }
  return createPlaceholderTransport();
}

let transport: Transport | undefined;

function current(): Transport {
  return (transport ??= selectTransport(window));
}

// Replaces the transport (tests, or a page that wants a specific one).
export function setTransport(t: Transport): void {
  transport = t;
}

export function bridgeMode(): BridgeMode {
  return current().mode;
}

export function call<T = unknown>(op: OperationName, ...args: unknown[]): Promise<T> {
  return current().call(op, args) as Promise<T>;
}

export function recordingURL(callId: number): string | undefined {
  return current().recordingURL?.(callId);
}

export function onEvent(event: string, listener: EventListener): () => void {
  return current().on(event, listener);
}
