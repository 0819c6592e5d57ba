// Nothing but the connect screen is shown until a cloud account is connected.
// The gate reads the account on start (saying what it waits for, and giving up
// with "Try again" when the cloud does not answer), runs the device login and
// polls it, and reads again whenever the window hears "velmora-status-changed".
import { Loader2, LogIn, RotateCw } from 'lucide-react';
import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import {
  accountCheckFailure,
  loginEndedNotice,
  pollUntilSettled,
  statusChangedEvent,
  verificationAddress,
  withTimeout,
  type AccountStatus,
  type DeviceFlow,
} from './account';
import { errorText, tracked } from './analytics';
import { call } from './bridge';
import { timing } from './timing';

type Check = { kind: 'checking' } | { kind: 'failed'; message: string } | { kind: 'done'; status: AccountStatus };

const AccountContext = createContext<AccountStatus>({});
export const useAccount = () => useContext(AccountContext);

export function AccountGate({ children }: { children: ReactNode }) {
  const [check, setCheck] = useState<Check>({ kind: 'checking' });
  const [flow, setFlow] = useState<DeviceFlow | null>(null);
  const [message, setMessage] = useState('');
  const readSeq = useRef(0);

  const readStatus = useCallback(async () => {
    const seq = ++readSeq.current;
    setCheck({ kind: 'checking' });
    try {
      const s = (await withTimeout(call<AccountStatus | null>('GetVelmoraAccountStatus'), timing.accountCheckTimeoutMs)) ?? {};
      if (seq !== readSeq.current) return;
      setCheck({ kind: 'done', status: s });
      if (s.state === 'authorization_pending' && s.userCode) {
        setFlow({
          userCode: s.userCode,
          verificationUri: s.verificationUri ?? '',
          verificationUriComplete: s.verificationUriComplete,
          pollAfterSeconds: s.pollAfterSeconds,
        });
      }
    } catch (err) {
      if (seq !== readSeq.current) return;
      console.warn('account status', errorText(err));
      setCheck({ kind: 'failed', message: accountCheckFailure(err) });
    }
  }, []);

  useEffect(() => {
    void readStatus();
    const reread = () => void readStatus();
    window.addEventListener(statusChangedEvent, reread);
    return () => window.removeEventListener(statusChangedEvent, reread);
  }, [readStatus]);

  // While a login is pending, poll it until it settles.
  useEffect(() => {
    if (!flow) return;
    const abort = new AbortController();
    const poll = () => tracked('velmora.poll', {}, () => call<AccountStatus | null>('PollVelmoraConnect'));
    pollUntilSettled(flow.pollAfterSeconds, poll, abort.signal).then(
      (s) => {
        setFlow(null);
        setCheck({ kind: 'done', status: s });
        setMessage(loginEndedNotice(s.state));
      },
      (err) => {
        if (abort.signal.aborted) return;
        setFlow(null);
        setMessage(errorText(err));
        void readStatus();
      },
    );
    return () => abort.abort();
  }, [flow, readStatus]);

  const connect = async () => {
    setMessage('');
    try {
      const f = await tracked('velmora.connect', {}, () => call<DeviceFlow | null>('ConnectVelmora'));
      if (f?.userCode) setFlow(f);
    } catch (err) {
      setMessage(errorText(err));
    }
  };

  if (check.kind === 'done' && check.status.connected) {
    return <AccountContext.Provider value={check.status}>{children}</AccountContext.Provider>;
  }

  return (
    <section className="screen account-gate" data-screen="account-gate">
      <h1>Connect Velmora Live</h1>
      {check.kind === 'checking' && (
        <p className="notice" role="status" data-testid="account-checking">
          <Loader2 size={16} className="spin" aria-hidden /> Checking your Velmora account…
        </p>
      )}
      {check.kind === 'failed' && (
        <div className="stack" role="alert" data-testid="account-check-failed">
          <p>{check.message}</p>
          <div className="row">
            <button type="button" className="primary" onClick={() => void readStatus()}>
              <RotateCw size={16} aria-hidden /> Try again
            </button>
          </div>
        </div>
      )}
      {check.kind === 'done' &&
        (flow ? (
          <div className="device-login stack">
            <p>Complete authorization in your browser.</p>
            <p className="user-code">{flow.userCode}</p>
            <a href={verificationAddress(flow)} target="_blank" rel="noopener noreferrer">
              Open in browser
            </a>
          </div>
        ) : (
          <div className="row">
            <button type="button" className="primary" onClick={connect}>
              <LogIn size={16} aria-hidden /> Connect Velmora Live
            </button>
          </div>
        ))}
      {message && <p className="notice" role="status">{message}</p>}
    </section>
  );
}
