// Browser mode: operations are POSTed to /rpc/<Operation> with the page's token
// and events arrive over the /events WebSocket, which is reopened when it drops.
import { EventHub, type EventListener } from './events';
import type { OperationName } from './operations';
import type { Transport } from './transport';

type SocketLike = {
  onopen: ((ev: Event) => unknown) | null;
  onmessage: ((ev: MessageEvent) => unknown) | null;
  onclose: ((ev: CloseEvent) => unknown) | null;
};

export interface HttpTransportOptions {
  origin: string; // "http://127.0.0.1:8123"
  token: string;
  fetch?: typeof fetch;
  openSocket?: (url: string) => SocketLike;
}

// What a call says when the app's server does not answer at all (the app stopped or
// crashed): the page outlives it, and the recording so far is safe on disk.
export const appStoppedText = 'Velmora Live has stopped — your recording is kept; start it again to continue';

// Waits between reconnect attempts: doubled after each failure, reset once connected.
const firstRetryMs = 250;
const maxRetryMs = 5000;

export function createHttpTransport(opts: HttpTransportOptions): Transport {
  const fetchFn = opts.fetch ?? globalThis.fetch.bind(globalThis);
  const openSocket = opts.openSocket ?? ((url: string) => new WebSocket(url));
  const hub = new EventHub();
  let started = false;
  let retryMs = firstRetryMs;

  const eventsURL = `${opts.origin.replace(/^http/, 'ws')}/events?token=${encodeURIComponent(opts.token)}`;

  function connect(): void {
    const ws = openSocket(eventsURL);
    ws.onopen = () => {
      retryMs = firstRetryMs;
    };
    ws.onmessage = (ev) => {
      const msg = parseJSON(typeof ev.data === 'string' ? ev.data : '');
      if (msg && typeof msg === 'object' && typeof (msg as { event?: unknown }).event === 'string') {
        const { event, payload } = msg as { event: string; payload?: unknown };
        hub.dispatch(event, payload ?? null);
      }
    };
    ws.onclose = () => {
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, maxRetryMs);
    };
  }

  return {
    mode: 'browser',

    // An audio element sends no header: the token goes in the address.
    recordingURL: (callId: number) =>
      `${opts.origin}/media/calls/${callId}/audio?token=${encodeURIComponent(opts.token)}`,

    async call(op: OperationName, args: unknown[]): Promise<unknown> {
      let res: Response;
      try {
        res = await fetchFn(`${opts.origin}/rpc/${op}`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${opts.token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify(args),
        });
      } catch {
        throw new Error(appStoppedText);
      }
      const body = parseJSON(await res.text()) as { result?: unknown; error?: unknown } | undefined;
      if (body && typeof body.error === 'string' && body.error !== '') throw new Error(body.error);
      if (!res.ok) throw new Error(`${op}: HTTP ${res.status}`);
      return body?.result ?? null;
    },

    on(event: string, listener: EventListener): () => void {
      // The socket opens with the first listener and then stays open for the page's life.
      if (!started) {
        started = true;
        connect();
      }
      return hub.on(event, listener);
    },
  };
}

function parseJSON(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}
