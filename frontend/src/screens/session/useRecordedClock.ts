// The live clock: seconds of the call's recording so far, as the app counts the audio
// it has recorded. A continued call counts on from its earlier runs and a pause
// stands still, so the clock agrees with marks, lines and the saved file. Between
// reads the clock runs on by itself, so it ticks every second.
import { useEffect, useState } from 'react';
import { useOp } from '../../bridge/react';
import type { SessionClock } from '../../lib/calls';
import { timing } from '../../timing';

export function useRecordedClock(): { seconds: number; paused: boolean; callId: number } {
  const clock = useOp<SessionClock | null>('GetSessionClock', [], { refetchInterval: timing.elapsedTickMs });
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), timing.elapsedTickMs / 4);
    return () => clearInterval(t);
  }, []);
  const c = clock.data;
  if (!c || !(c.callId > 0)) return { seconds: 0, paused: c?.paused === true, callId: 0 };
  // Never runs on past two reads' worth: a stalled app shows a stopped clock, not a guess.
  const runOn = c.paused ? 0 : Math.min(Math.max(0, now - clock.dataUpdatedAt), 2 * timing.elapsedTickMs);
  return { seconds: Math.floor((c.recordedMs + runOn) / 1000), paused: c.paused, callId: c.callId };
}
