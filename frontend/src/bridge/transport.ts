// What every way of reaching the application offers the page.
import type { EventListener } from './events';
import type { OperationName } from './operations';

export type BridgeMode = 'desktop' | 'browser' | 'placeholder';

export interface Transport {
  readonly mode: BridgeMode;
  // Resolves with the operation's result (null for none); rejects with its error text.
  call(op: OperationName, args: unknown[]): Promise<unknown>;
  // Listens to one named event; returns the function that stops listening.
  on(event: string, listener: EventListener): () => void;
  // The address of a call's recording for an audio element; absent where the
  // application serves none.
  recordingURL?(callId: number): string;
}
