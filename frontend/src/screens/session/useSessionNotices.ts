// What is wrong in the running session (an input gone, the transcript paused, the
// disk full): read from the session when the screen opens and on each poll, kept
// current by its notice events in between. Each stays until its condition clears.
import { useEffect, useState } from 'react';
import { useBridgeEvent, useOp } from '../../bridge/react';
import { timing } from '../../timing';

export interface SessionNotice {
  kind: string;
  down: boolean;
  message?: string;
}

// kind → message, in the order the conditions went down.
export type Notices = Record<string, string>;

export function applyNotice(all: Notices, n: SessionNotice): Notices {
  const { [n.kind]: _, ...rest } = all;
  return n.down && n.message ? { ...all, [n.kind]: n.message } : rest;
}

export function useSessionNotices(): Notices {
  const stored = useOp<SessionNotice[]>('GetSessionNotices', [], { refetchInterval: timing.livePollMs });
  const [notices, setNotices] = useState<Notices>({});
  useEffect(() => {
    if (stored.data) setNotices(stored.data.reduce(applyNotice, {}));
  }, [stored.data]);
  useBridgeEvent<SessionNotice>('session:notice', (n) => {
    if (n?.kind) setNotices((all) => applyNotice(all, n));
  });
  return notices;
}
