// Desktop window: calls go to the WebKit script message handler "velmora" as
// {id, op, args}; the shell answers by calling window.__velmora.reply(id, answer)
// with {result} or {error}, and delivers events through window.__velmora.event(name, payload).
import { EventHub } from './events';
import type { OperationName } from './operations';
import type { Transport } from './transport';

interface MessageHandler {
  postMessage(message: unknown): void;
}

interface DesktopWindow {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __velmora?: {
    reply(id: number, answer: { result?: unknown; error?: string }): void;
    event(name: string, payload: unknown): void;
  };
}

export function desktopHandler(win: object): MessageHandler | undefined {
  return (win as DesktopWindow).webkit?.messageHandlers?.velmora;
}

export function createDesktopTransport(win: object, handler: MessageHandler): Transport {
  const hub = new EventHub();
  const pending = new Map<number, { resolve(v: unknown): void; reject(e: Error): void }>();
  let nextID = 1;

  (win as DesktopWindow).__velmora = {
    reply(id, answer) {
      const waiter = pending.get(id);
      if (!waiter) return;
      pending.delete(id);
      if (answer.error) waiter.reject(new Error(answer.error));
      else waiter.resolve(answer.result ?? null);
    },
    event(name, payload) {
      hub.dispatch(name, payload ?? null);
    },
  };

  return {
    mode: 'desktop',
    recordingURL: (callId: number) => `app://velmora/media/calls/${callId}/audio`,
    call(op: OperationName, args: unknown[]) {
      const id = nextID++;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        handler.postMessage({ id, op, args });
      });
    },
    on: (event, listener) => hub.on(event, listener),
  };
}
