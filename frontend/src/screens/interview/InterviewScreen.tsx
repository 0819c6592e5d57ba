// One past interview: where it lives, its sync, speaker roles, audio and transcript,
// which can be saved as a document and quoted line by line.
import * as Menu from '@radix-ui/react-dropdown-menu';
import { useQueryClient } from '@tanstack/react-query';
import { ArrowLeft, CloudUpload, Download, ExternalLink, FileText, Users } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { recordingURL } from '../../bridge';
import { useOp } from '../../bridge/react';
import { interviewTitle, interviewWhen, type CallDetail } from '../../lib/calls';
import type { CallMark } from '../../lib/marks';
import { syncBadge } from '../../lib/projects';
import { quoteLine, timeSeconds } from '../../lib/search';
import { parseStoreTime } from '../../lib/time';
import { timing } from '../../timing';
import { ActionOutcome, useActionOutcome } from '../../ui/ActionOutcome';
import { CallNotes } from '../../ui/CallNotes';
import { ErrorNote } from '../../ui/ErrorNote';
import { SyncBadge } from '../../ui/SyncBadge';
import { emptyTranscriptText, Transcript } from '../../ui/Transcript';
import { copyText } from '../../ui/clipboard';
import { RecordingPlayer, type PlayerHandle } from '../../ui/RecordingPlayer';
import { saveAudio, saveTranscript, syncInterview, transcriptFormats } from '../../ui/useCallActions';
import { useNavigation } from '../../useNavigation';
import { CallFindings } from './CallFindings';
import { InterviewName } from './InterviewName';
import { SpeakerRolesDialog } from './SpeakerRolesDialog';

export function InterviewScreen({ callId, atMs }: { callId: number; atMs?: number }) {
  const { screen, navigate } = useNavigation();
  const queryClient = useQueryClient();
  const [now, setNow] = useState(Date.now());
  const detail = useOp<CallDetail | null>('GetCall', [callId], {
    // Keep asking while the transcript is still being finalized.
    refetchInterval: (q) => (finalizing(q.state.data, Date.now()) ? timing.projectPollMs : false),
  });
  const marks = useOp<CallMark[]>('ListCallMarks', [callId]);
  const [rolesOpen, setRolesOpen] = useState(false);
  const player = useRef<PlayerHandle>(null);
  const [heardMs, setHeardMs] = useState(atMs);
  const outcome = useActionOutcome();
  const c = detail.data;
  const reload = () => void queryClient.invalidateQueries({ queryKey: ['GetCall', callId] });

  useEffect(() => {
    if (!finalizing(c, Date.now())) return;
    const t = setInterval(() => setNow(Date.now()), timing.elapsedTickMs);
    return () => clearInterval(t);
  }, [c]);

  const act = <T,>(work: () => Promise<T>, done: (answer: T) => string) => outcome.run(work, done).finally(reload);

  const back = () =>
    screen.returnToBatchId ? navigate({ name: 'batch-detail', batchId: screen.returnToBatchId }) : navigate({ name: 'history' });

  const head = (title: string) => (
    <div className="screen-head">
      <button type="button" className="icon ghost" aria-label="Back" onClick={back}>
        <ArrowLeft size={18} aria-hidden />
      </button>
      {c && !c.remoteOnly ? <InterviewName callId={c.id} title={title} onRenamed={reload} /> : <h1>{title}</h1>}
      {c && !c.remoteOnly && <SyncBadge badge={syncBadge(c)} title={c.syncError} />}
    </div>
  );

  if (detail.isError) {
    return (
      <>
        {head('Interview')}
        <ErrorNote error={detail.error} onRetry={() => void detail.refetch()} />
      </>
    );
  }
  if (!c) return <p className="notice">Loading interview…</p>;
  const title = interviewTitle(c);
  const recording = c.hasAudio ? recordingURL(c.id) : undefined;

  if (c.remoteOnly) {
    return (
      <>
        {head(title)}
        <div className="panel stack">
          <p>This interview lives in Core. Live only opens the Core page in the browser.</p>
          <p className="muted">Core is your Velmora workspace on the web.</p>
          {c.coreWebUrl && (
            <a href={c.coreWebUrl} target="_blank" rel="noopener noreferrer">
              <ExternalLink size={14} aria-hidden /> Open in Core
            </a>
          )}
        </div>
      </>
    );
  }

  return (
    <>
      {head(title)}
      <p className="muted">
        {[c.researchBatchName, interviewWhen(c)].filter(Boolean).join(' · ')}
      </p>
      <div className="row" style={{ marginBottom: 'var(--space-4)' }}>
        {c.syncState !== 'synced' && (
          <button type="button" onClick={() => void act(() => syncInterview(c.id), () => 'Interview synced.')}>
            <CloudUpload size={16} aria-hidden /> Sync interview
          </button>
        )}
        <button type="button" onClick={() => setRolesOpen(true)}>
          <Users size={16} aria-hidden /> Edit speaker roles
        </button>
        {c.hasAudio && (
          <button type="button" onClick={() => void act(() => saveAudio(c.id), (path) => (path ? `Saved to ${path}` : ''))}>
            <Download size={16} aria-hidden /> Save audio
          </button>
        )}
        {c.transcript?.trim() && (
          <Menu.Root modal={false}>
            <Menu.Trigger asChild>
              <button type="button">
                <FileText size={16} aria-hidden /> Save transcript
              </button>
            </Menu.Trigger>
            <Menu.Portal>
              <Menu.Content className="menu" align="start">
                {transcriptFormats.map(({ format, label }) => (
                  <Menu.Item
                    key={format}
                    className="menu-item"
                    onSelect={() => void act(() => saveTranscript(c.id, format), (path) => (path ? `Saved to ${path}` : ''))}
                  >
                    {label}
                  </Menu.Item>
                ))}
              </Menu.Content>
            </Menu.Portal>
          </Menu.Root>
        )}
      </div>
      <ActionOutcome note={outcome.note} error={outcome.error} />
      {recording && <RecordingPlayer ref={player} src={recording} startMs={atMs} marks={marks.data ?? []} onTime={setHeardMs} />}
      <div className="panel">
        <h2>Transcript</h2>
        <Transcript
          callId={c.id}
          text={c.transcript}
          empty={emptyTranscriptText(c, now, parseStoreTime(c.endedAt))}
          focusMs={heardMs}
          onPlayLine={recording ? (l) => player.current?.playFrom((timeSeconds(l.time) ?? 0) * 1000) : undefined}
          onCopyQuote={(l) =>
            void outcome.run(() => copyText(quoteLine(l.text, l.speaker, l.time, title)), () => 'Quote copied.')
          }
        />
      </div>
      <CallFindings callId={c.id} />
      <CallNotes callId={c.id} template="" live={false} />
      <SpeakerRolesDialog callId={c.id} open={rolesOpen} onOpenChange={setRolesOpen} onSaved={reload} />
    </>
  );
}

function finalizing(c: CallDetail | null | undefined, now: number): boolean {
  const ended = parseStoreTime(c?.endedAt);
  return !!c && !c.recordingOnly && !c.transcript?.trim() && ended !== undefined && now - ended < timing.finalizingTranscriptMs;
}
