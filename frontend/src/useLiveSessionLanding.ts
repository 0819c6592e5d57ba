// A page opened or reloaded (or a window reopened) while an interview is being
// captured shows that interview rather than Home: the capture runs in the app, not
// in the page, and the researcher is in the middle of it. It follows the capture
// poll, so a failed look-up is tried again at the next poll; a look-up that gets no
// answer in time counts as failed, or one lost request would keep the page on Home.
import { useEffect, useRef } from 'react';
import { withTimeout } from './account';
import { call } from './bridge';
import { useOp } from './bridge/react';
import type { ActiveCall, CallDetail } from './lib/calls';
import { startScreen } from './navigation';
import { timing } from './timing';
import { useNavigator } from './useNavigation';

export function useLiveSessionLanding(): void {
  const navigator = useNavigator();
  const capture = useOp<boolean>('IsCaptureActive', [], { refetchInterval: timing.capturePollMs });
  const settled = useRef(false);
  const asking = useRef(false);
  const capturing = capture.data === true;
  useEffect(() => {
    if (!capturing || settled.current || asking.current) return;
    asking.current = true;
    const land = async () => {
      const limit = timing.landingLookupMs;
      const callId = (await withTimeout(call<ActiveCall | null>('GetActiveCall'), limit))?.callId ?? 0;
      if (callId <= 0) return;
      const detail = await withTimeout(call<CallDetail | null>('GetCall', callId), limit);
      settled.current = true;
      // A user who has moved on already chose where to be.
      if (navigator.current().name !== startScreen.name) return;
      navigator.navigate({
        name: 'session',
        batchId: detail?.researchBatchId,
        callId,
        simpleMode: detail?.recordingOnly || undefined,
      });
    };
    land()
      .catch(() => {})
      .finally(() => {
        asking.current = false;
      });
  }, [capturing, capture.dataUpdatedAt, navigator]);
}
