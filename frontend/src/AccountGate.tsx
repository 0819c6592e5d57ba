// Nothing but the connect screen is shown until a cloud account is connected.
// The gate reads the account on start, runs the device login and polls it, and
// reads again whenever the window hears "velmora-status-changed".
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import {
  loginEndedNotice,
  pollUntilSettled,
  statusChangedEvent,
  verificationAddress,
  type AccountStatus,
  type DeviceFlow,
} from './account';
import { errorText, tracked } from './analytics';
import { call } from './bridge';

export function AccountGate({ children }: { children: ReactNode }) {
  const [status, setStatus] = useState<AccountStatus | null>(null);
  const [flow, setFlow] = useState<DeviceFlow | null>(null);
  const [message, setMessage] = useState('');

  const readStatus = useCallback(async () => {
    try {
      const s = (await call<AccountStatus | null>('GetVelmoraAccountStatus')) ?? {};
      setStatus(s);
      if (s.state === 'authorization_pending' && s.userCode) {
        setFlow({
          userCode: s.userCode,
          verificationUri: s.verificationUri ?? '',
          verificationUriComplete: s.verificationUriComplete,
          pollAfterSeconds: s.pollAfterSeconds,
        });
      }
    } catch (err) {
      setStatus({ state: 'disconnected', connected: false });
      setMessage(errorText(err));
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
        setStatus(s);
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

  if (status === null) return <p className="gate-loading">Loading…</p>;
  if (status.connected) return <>{children}</>;

  return (
    <section className="screen account-gate" data-screen="account-gate">
      <h1>Connect Velmora Live</h1>
      {flow ? (
        <div className="device-login">
          <p>Complete authorization in your browser.</p>
          <p className="user-code">{flow.userCode}</p>
          <a href={verificationAddress(flow)} target="_blank" rel="noopener noreferrer">
            Open in browser
          </a>
        </div>
      ) : (
        <button type="button" className="primary" onClick={connect}>
          Connect Velmora Live
        </button>
      )}
      {message && <p className="notice" role="status">{message}</p>}
    </section>
  );
}
