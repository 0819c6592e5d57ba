// Seconds since the call started, ticking every second and standing still while
// the recording is paused.
import { useEffect, useRef, useState } from 'react';
import { parseStoreTime } from '../../lib/time';
import { timing } from '../../timing';

export function useElapsed(startedAt: string | undefined, paused: boolean): number {
  const [now, setNow] = useState(Date.now());
  const pausedMs = useRef(0);
  const pausedSince = useRef<number | null>(null);

  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), timing.elapsedTickMs);
    return () => clearInterval(t);
  }, []);

  useEffect(() => {
    if (paused && pausedSince.current === null) pausedSince.current = Date.now();
    if (!paused && pausedSince.current !== null) {
      pausedMs.current += Date.now() - pausedSince.current;
      pausedSince.current = null;
    }
  }, [paused]);

  const start = parseStoreTime(startedAt);
  if (start === undefined) return 0;
  const end = pausedSince.current ?? now;
  return Math.max(0, Math.floor((end - start - pausedMs.current) / 1000));
}
