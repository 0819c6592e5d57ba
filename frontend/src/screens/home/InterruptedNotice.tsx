// An interview that stopped without being ended (the app was closed by force or
// crashed) is told at start, with what it holds, and the user decides: finish it as
// it is, so it shows under Interviews with its audio and transcript, or continue
// recording it. Starting another interview finishes it too.
import { useQueryClient } from '@tanstack/react-query';
import { CircleCheck, Play } from 'lucide-react';
import { useState } from 'react';
import { errorText, tracked } from '../../analytics';
import { call } from '../../bridge';
import { useOp } from '../../bridge/react';
import { interruptedDetails, type InterruptedInterview } from '../../lib/calls';
import { ErrorNote } from '../../ui/ErrorNote';
import { useNavigation } from '../../useNavigation';

export function InterruptedNotice() {
  const { navigate } = useNavigation();
  const queryClient = useQueryClient();
  const interrupted = useOp<InterruptedInterview | null>('GetInterruptedInterview');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [finished, setFinished] = useState<InterruptedInterview | null>(null);
  const i = interrupted.data;

  const run = async (work: (i: InterruptedInterview) => Promise<void>) => {
    if (!i) return;
    setBusy(true);
    setError('');
    try {
      await work(i);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
      await queryClient.invalidateQueries();
    }
  };

  const finish = () =>
    run(async (i) => {
      await tracked('session.finish_interrupted', { call_id: i.callId }, () =>
        call('FinishInterruptedInterview', i.callId),
      );
      setFinished(i);
    });

  const resume = () =>
    run(async (i) => {
      await tracked('session.continue_interrupted', { call_id: i.callId }, () =>
        call('ContinueInterruptedInterview', i.callId),
      );
      navigate({ name: 'session', batchId: i.projectId, callId: i.callId, simpleMode: i.recordingOnly || undefined });
    });

  if (finished && !i?.callId) {
    return (
      <p className="notice" role="status" data-testid="interrupted-finished">
        The interrupted interview is saved under Interviews.{' '}
        <button
          type="button"
          className="small"
          onClick={() => navigate({ name: 'history-detail', callId: finished.callId })}
        >
          Open it
        </button>
      </p>
    );
  }
  if (!i?.callId) return null;
  const title = [i.callName, i.projectName].filter(Boolean).join(' · ');
  return (
    <section className="panel stack" aria-labelledby="interrupted-title" data-testid="interrupted-notice">
      <h2 id="interrupted-title">An interview was interrupted</h2>
      <p>
        {title && <strong>{title}. </strong>}
        It stopped before it was ended. Everything recorded until then is kept.
      </p>
      <p className="muted">{interruptedDetails(i)}</p>
      <ErrorNote message={error || undefined} />
      <div className="row">
        <button type="button" className="primary" onClick={() => void finish()} disabled={busy}>
          <CircleCheck size={16} aria-hidden /> Finish it
        </button>
        <button type="button" onClick={() => void resume()} disabled={busy}>
          <Play size={16} aria-hidden /> Continue it
        </button>
      </div>
    </section>
  );
}
