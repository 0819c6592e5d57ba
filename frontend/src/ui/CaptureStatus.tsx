// The last "capture:status" of a session or test, kept for the app's whole life: a
// session usually becomes ready while its screen is still opening, and a screen that
// only listened from its own start would miss that.
import { createContext, useContext, useState, type ReactNode } from 'react';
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
  useBridgeEvent<CaptureStatus>('capture:status', (s) => setStatus(s ?? {}));
  return <LastCaptureStatus.Provider value={status}>{children}</LastCaptureStatus.Provider>;
}

export const useCaptureStatus = () => useContext(LastCaptureStatus);
