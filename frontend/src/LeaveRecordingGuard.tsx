// While audio is being captured, leaving the session screen, disconnecting the
// account or closing the window asks first: "Stay" keeps everything as it is, "Stop
// and leave" stops the session and goes on (or quits, when the window's close was
// refused).
import { useQueryClient } from '@tanstack/react-query';
import { createContext, useCallback, useContext, useState, type ReactNode } from 'react';
import { errorText, tracked } from './analytics';
import { call } from './bridge';
import { useBridgeEvent, useOp } from './bridge/react';
import { timing } from './timing';
import { ConfirmDialog } from './ui/Dialogs';
import { ErrorNote } from './ui/ErrorNote';
import { NavigationGuardProvider, useNavigator, type NavigationGuard } from './useNavigation';

type Pending = { kind: 'leave'; go: () => void } | { kind: 'quit' };

const CaptureContext = createContext(false);
export const useCaptureActive = () => useContext(CaptureContext);

// Runs `go` at once, or after the recording was stopped when one is running.
type RecordingGuard = (go: () => void) => void;
const RecordingGuardContext = createContext<RecordingGuard>((go) => go());
export const useRecordingGuard = () => useContext(RecordingGuardContext);

export function LeaveRecordingGuard({ children }: { children: ReactNode }) {
  const queryClient = useQueryClient();
  const navigator = useNavigator();
  const capture = useOp<boolean>('IsCaptureActive', [], { refetchInterval: timing.capturePollMs });
  const active = capture.data === true;
  const [pending, setPending] = useState<Pending | null>(null);
  const [error, setError] = useState('');

  const guard: NavigationGuard = useCallback(
    (next, go) => {
      // Leaving the session screen while it records asks first; moving between
      // other screens (the recording runs on) does not.
      if (navigator.current().name === 'session' && next.name !== 'session' && active) setPending({ kind: 'leave', go });
      else go();
    },
    [active, navigator],
  );
  const guardRecording: RecordingGuard = useCallback(
    (go) => (active ? setPending({ kind: 'leave', go }) : go()),
    [active],
  );

  useBridgeEvent('recording:exit-blocked', () => setPending({ kind: 'quit' }));

  const stopAndLeave = async () => {
    const p = pending;
    if (!p) return;
    setError('');
    try {
      if (p.kind === 'quit') {
        await call('QuitAfterStoppingRecording');
      } else {
        await tracked('session.stop', {}, () => call('StopSession'));
        await queryClient.invalidateQueries();
        p.go();
      }
      setPending(null);
    } catch (err) {
      // The dialog closed on the click; bring it back with the reason.
      setPending(p);
      setError(errorText(err));
    }
  };

  return (
    <CaptureContext.Provider value={active}>
      <RecordingGuardContext.Provider value={guardRecording}>
        <NavigationGuardProvider value={guard}>
          {children}
          <ConfirmDialog
            open={pending !== null}
            onOpenChange={(open) => {
              if (!open) {
                setPending(null);
                setError('');
              }
            }}
            title="Recording in progress"
            description="The file is still being written. Leave and stop the recording?"
            cancelLabel="Stay"
            confirmLabel="Stop and leave"
            danger
            onConfirm={() => void stopAndLeave()}
          >
            <p className="dialog-text">Leaving ends the interview here; what was recorded so far is kept.</p>
            <ErrorNote message={error || undefined} />
          </ConfirmDialog>
        </NavigationGuardProvider>
      </RecordingGuardContext.Provider>
    </CaptureContext.Provider>
  );
}
