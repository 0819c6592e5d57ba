// The cloud account as the gate sees it: the records of the account operations
// and the rules of the device-login poll.

export type AccountState = 'connected' | 'disconnected' | 'authorization_pending' | 'expired' | 'access_denied';

export interface AccountStatus {
  state?: AccountState;
  connected?: boolean;
  username?: string;
  plan?: string;
  webUrl?: string;
  userCode?: string;
  pollAfterSeconds?: number;
  verificationUri?: string;
  verificationUriComplete?: string;
}

export interface DeviceFlow {
  userCode: string;
  verificationUri: string;
  verificationUriComplete?: string;
  expiresAt?: string;
  pollAfterSeconds?: number;
}

// Wait before the next poll: the login's interval, 5 s when absent, at least 1 s.
export function pollDelayMs(pollAfterSeconds: number | undefined): number {
  const seconds = pollAfterSeconds && pollAfterSeconds > 0 ? pollAfterSeconds : 5;
  return Math.max(1, seconds) * 1000;
}

// Polls a pending login until its state is no longer "authorization_pending" and
// resolves with that status; waits pollDelayMs of the interval in force before each
// poll. Rejects with a poll's error, or once `signal` aborts.
export async function pollUntilSettled(
  firstPollAfterSeconds: number | undefined,
  poll: () => Promise<AccountStatus | null>,
  signal: AbortSignal,
): Promise<AccountStatus> {
  let delayMs = pollDelayMs(firstPollAfterSeconds);
  for (;;) {
    await abortableWait(delayMs, signal);
    const status = (await poll()) ?? {};
    signal.throwIfAborted();
    if (status.state !== 'authorization_pending') return status;
    delayMs = pollDelayMs(status.pollAfterSeconds);
  }
}

function abortableWait(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    signal.throwIfAborted();
    const timer = setTimeout(() => {
      signal.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      reject(signal.reason);
    };
    signal.addEventListener('abort', onAbort, { once: true });
  });
}

// The message shown when a login ends without a connection.
export function loginEndedNotice(state: AccountState | undefined): string {
  switch (state) {
    case 'expired':
      return 'Authorization expired. Connect again.';
    case 'access_denied':
      return 'Authorization was denied. Try again.';
    default:
      return '';
  }
}

// Address the user opens to approve: the one with the code filled in when given.
export function verificationAddress(flow: DeviceFlow): string {
  return flow.verificationUriComplete || flow.verificationUri;
}

// Fired on the window after a log-out so the gate reads the account again.
export const statusChangedEvent = 'velmora-status-changed';

// Why the account check did not come back, in words for the gate: the cloud
// client's transport errors and a check that outlived its wait read as one short line.
export class AccountCheckTimeout extends Error {
  constructor() {
    super('Velmora did not answer in time.');
  }
}

export function accountCheckFailure(err: unknown): string {
  if (err instanceof AccountCheckTimeout) return err.message;
  const text = err instanceof Error ? err.message : String(err);
  if (text.startsWith('call Velmora:') || /HTTP 5\d\d/.test(text)) return 'Could not reach Velmora.';
  return text;
}

// Resolves or rejects as `work` does, or rejects with AccountCheckTimeout after `ms`.
export function withTimeout<T>(work: Promise<T>, ms: number): Promise<T> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new AccountCheckTimeout()), ms);
    work.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}
