// A page opened or reloaded (or a window reopened) while an interview is being
// captured shows that interview rather than Home: the capture runs in the app, not
// in the page, and the researcher is in the middle of it.
import { useEffect } from 'react';
import { call } from './bridge';
import type { ActiveCall, CallDetail } from './lib/calls';
import { startScreen } from './navigation';
import { useNavigator } from './useNavigation';

export function useLiveSessionLanding(): void {
  const navigator = useNavigator();
  useEffect(() => {
    let stale = false;
    const land = async () => {
      if (!(await call<boolean>('IsCaptureActive'))) return;
      const callId = (await call<ActiveCall | null>('GetActiveCall'))?.callId ?? 0;
      if (callId <= 0) return;
      const detail = await call<CallDetail | null>('GetCall', callId);
      // The user may have moved on while this was asked; then they chose where to be.
      if (stale || navigator.current().name !== startScreen.name) return;
      navigator.navigate({
        name: 'session',
        batchId: detail?.researchBatchId,
        callId,
        simpleMode: detail?.recordingOnly || undefined,
      });
    };
    land().catch(() => {});
    return () => {
      stale = true;
    };
  }, [navigator]);
}
