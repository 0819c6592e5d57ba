// The last "capture:status" of a session or test, kept for the app's whole life: a
// session usually becomes ready while its screen is still opening, and a screen that
// only listened from its own start would miss that. A page opened while a stream
// runs starts from the status the app last announced; an event heard meanwhile wins.
import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { call } from '../bridge';
import { useBridgeEvent } from '../bridge/react';

export interface CaptureStatus {
  sourceLabel?: string;
  sttStatus?: string;
  latencyMs?: number;
  message?: string;
}

const LastCaptureStatus = createContext<CaptureStatus>({});

export function CaptureStatusProvider({ children }: { children: ReactNode }) {
  const [status, setStatus] = useState<CaptureStatus>({});
  const heard = useRef(false);
  useBridgeEvent<CaptureStatus>('capture:status', (s) => {
    heard.current = true;
    setStatus(s ?? {});
  });
  useEffect(() => {
    call<CaptureStatus | null>('GetCaptureStatus')
      .then((s) => {
        if (!heard.current && s) setStatus(s);
      })
      .catch(() => {});
  }, []);
  return <LastCaptureStatus.Provider value={status}>{children}</LastCaptureStatus.Provider>;
}

export const useCaptureStatus = () => useContext(LastCaptureStatus);
