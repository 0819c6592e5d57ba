// The live interview (or quick recording): recorded time, live transcript, guide,
// notices, live settings, pause (off the record), and ending into the saved state.
import { useQueryClient } from '@tanstack/react-query';
import { Pause, Play, Settings2, Square } from 'lucide-react';
import { useState } from 'react';
import { errorText, tracked } from '../../analytics';
import { call } from '../../bridge';
import { useBridgeEvent, useOp } from '../../bridge/react';
import type { ActiveCall } from '../../lib/calls';
import { parseGuide } from '../../lib/guide';
import { settingsFromView, type AppSettingsView } from '../../lib/speech';
import { countEndedSession } from '../../lib/storage';
import { formatClock } from '../../lib/time';
import type { ScreenState } from '../../navigation';
import { timing } from '../../timing';
import { useCaptureStatus } from '../../ui/CaptureStatus';
import { CallNotes } from '../../ui/CallNotes';
import { ConfirmDialog } from '../../ui/Dialogs';
import { ErrorNote } from '../../ui/ErrorNote';
import { MicOffNote } from '../../ui/MicOffNote';
import { useToast } from '../../ui/Toasts';
import { useNavigation } from '../../useNavigation';
import { GuideTracker } from './GuideTracker';
import { LiveHypotheses } from './LiveHypotheses';
import { LiveSettingsDialog } from './LiveSettingsDialog';
import { LiveSuggestion } from './LiveSuggestion';
import { LiveTranscript } from './LiveTranscript';
import { SavedSession } from './SavedSession';
import { useRecordedClock } from './useRecordedClock';
import { useSessionNotices } from './useSessionNotices';

interface Saved {
  callId: number;
  notesTemplate: string;
  askFeedback: boolean;
}

export function SessionScreen({ screen }: { screen: ScreenState }) {
  const quick = !!screen.simpleMode;
  const { navigate } = useNavigation();
  const queryClient = useQueryClient();
  const toast = useToast();
  const active = useOp<ActiveCall | null>('GetActiveCall', [], { refetchInterval: timing.livePollMs });
  const capture = useOp<boolean>('IsCaptureActive', [], { refetchInterval: timing.livePollMs });
  const settingsView = useOp<AppSettingsView | null>('GetAppSettings');
  const language = useOp<string | null>('ActiveCallLanguage', [], { enabled: !quick });
  const [saved, setSaved] = useState<Saved | null>(null);
  const [confirmEnd, setConfirmEnd] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const notices = useSessionNotices();
  const [error, setError] = useState('');
  const [ending, setEnding] = useState(false);
  const status = useCaptureStatus();
  const a = active.data;
  const micSource = settingsView.data?.micSource;
  const clock = useRecordedClock();
  const isPaused = clock.paused;
  const elapsed = clock.seconds;

  useBridgeEvent<{ message?: string }>('stt:tuned', (m) => m?.message && toast(m.message, timing.noticeToastMs));
  useBridgeEvent<{ message?: string }>('audio:level-warning', (m) => m?.message && toast(m.message, timing.noticeToastMs));
  useBridgeEvent<{ message?: string }>('transcription:error', (e) => e?.message && setError(e.message));

  const end = async () => {
    setEnding(true);
    setError('');
    const callId = a?.callId || screen.callId || 0;
    const notesTemplate = parseGuide(a?.guideJson)?.notes_template ?? '';
    try {
      await tracked('session.stop', {}, () => call('StopSession'));
      setSaved({ callId, notesTemplate, askFeedback: countEndedSession(localStorage) });
      await queryClient.invalidateQueries();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setEnding(false);
    }
  };

  const togglePause = async () => {
    setError('');
    try {
      await tracked('recording.pause_toggle', {}, () => call('ToggleRecordingPause'));
    } catch (err) {
      setError(errorText(err));
    } finally {
      void queryClient.invalidateQueries({ queryKey: ['GetSessionClock'] });
    }
  };

  const title = quick ? 'Recording' : 'Live session';
  const back = () => navigate(screen.batchId ? { name: 'batch-detail', batchId: screen.batchId } : { name: 'menu' });

  if (saved) {
    return (
      <>
        <div className="screen-head">
          <h1>{quick ? 'Recording saved' : 'Interview saved'}</h1>
          <button type="button" onClick={back}>
            Back to project
          </button>
        </div>
        {saved.callId > 0 ? (
          <SavedSession callId={saved.callId} notesTemplate={saved.notesTemplate} askFeedback={saved.askFeedback} />
        ) : (
          <p className="notice">Session saved.</p>
        )}
      </>
    );
  }

  if (active.isError) {
    return (
      <>
        <div className="screen-head">
          <h1>{title}</h1>
        </div>
        <ErrorNote error={active.error} onRetry={() => void active.refetch()} />
      </>
    );
  }

  const running = capture.data === true;
  if (a && !a.active && capture.isSuccess && !running) {
    return (
      <>
        <div className="screen-head">
          <h1>{title}</h1>
        </div>
        <p className="notice">No session is running.</p>
        <button type="button" onClick={back}>
          Back
        </button>
      </>
    );
  }

  const guide = parseGuide(a?.guideJson);
  return (
    <div>
      <div className="screen-head">
        <h1>{title}</h1>
        <span className="elapsed" data-testid="elapsed" aria-label="Elapsed time">
          {formatClock(elapsed)}
        </span>
        {running && (
          <span className={`badge ${isPaused ? 'badge-paused' : 'badge-live'}`} data-testid="recording-badge">
            {isPaused ? 'Paused' : 'REC'}
          </span>
        )}
        {!quick && running && status.sttStatus && (
          <span className="badge" data-testid="stt-status" title={status.message}>
            {status.sttStatus}
          </span>
        )}
        {running && (
          <button type="button" onClick={() => void togglePause()} title={isPaused ? undefined : 'Off the record'}>
            {isPaused ? <Play size={16} aria-hidden /> : <Pause size={16} aria-hidden />} {isPaused ? 'Resume' : 'Pause'}
          </button>
        )}
        {!quick && (
          <button type="button" onClick={() => setSettingsOpen(true)} disabled={!settingsView.data}>
            <Settings2 size={16} aria-hidden /> Live settings
          </button>
        )}
        <button type="button" className="danger" onClick={() => setConfirmEnd(true)} disabled={ending}>
          <Square size={16} aria-hidden /> End session
        </button>
      </div>

      {Object.entries(notices).map(([kind, message]) => (
        <div key={kind} className="warning-note" role="alert" data-testid={`notice-${kind}`} style={{ marginBottom: 'var(--space-2)' }}>
          {message}
        </div>
      ))}
      {running && isPaused && (
        <p className="warning-note" role="status" data-testid="paused-note" style={{ marginBottom: 'var(--space-2)' }}>
          Off the record: nothing is recorded or transcribed until you resume.
        </p>
      )}
      {running && <MicOffNote micSource={micSource} />}
      <ErrorNote message={error || undefined} />

      <div className="grid-2">
        {!quick && (
          <div className="panel">
            <h2>Transcript</h2>
            <LiveTranscript />
          </div>
        )}
        <div style={{ minWidth: 0 }}>
          {!quick && <LiveSuggestion />}
          {quick ? (
            <div className="panel">
              <p>Recording audio. The file is written as you go; pause whenever you need to.</p>
            </div>
          ) : guide && guide.blocks.length > 0 && a ? (
            <GuideTracker
              guide={guide}
              callId={a.callId}
              blockIndex={a.guideBlockIndex}
              questionIndex={a.guideQuestionIndex}
              elapsed={elapsed}
              onMoved={() => void active.refetch()}
            />
          ) : (
            <div className="panel">
              <h2>Session questions</h2>
              {a?.questions?.length ? (
                <ol>
                  {a.questions.map((q) => (
                    <li key={q.id}>{q.text}</li>
                  ))}
                </ol>
              ) : (
                <p className="notice">No questions for this session.</p>
              )}
            </div>
          )}
          {!quick && <LiveHypotheses />}
        </div>
      </div>

      {a?.callId ? (
        <CallNotes callId={a.callId} template={guide?.notes_template ?? ''} live />
      ) : null}

      {settingsOpen && settingsView.data && (
        <LiveSettingsDialog
          open={settingsOpen}
          onOpenChange={setSettingsOpen}
          initial={settingsFromView(settingsView.data)}
          initialLanguage={language.data || 'en'}
          onApplied={() => void queryClient.invalidateQueries({ queryKey: ['GetAppSettings'] })}
        />
      )}
      <ConfirmDialog
        open={confirmEnd}
        onOpenChange={setConfirmEnd}
        title={quick ? 'End this recording?' : 'End this session?'}
        description={quick ? 'Audio will be saved.' : 'Transcript and audio will be saved.'}
        cancelLabel={quick ? 'Keep recording' : 'Keep interviewing'}
        confirmLabel="End and save"
        onConfirm={() => void end()}
      />
    </div>
  );
}
