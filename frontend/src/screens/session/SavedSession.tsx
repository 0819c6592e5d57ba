// A just-ended session: its stored transcript, the guide's notes template, saving
// the audio, the offer to upload it (with progress) and, now and then, feedback.
import { useQueryClient } from '@tanstack/react-query';
import { Download, ExternalLink } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useAccount } from '../../AccountGate';
import { errorText, trackUIEvent } from '../../analytics';
import { useBridgeEvent, useOp } from '../../bridge/react';
import { canUpload, type CallDetail } from '../../lib/calls';
import { parseStoreTime } from '../../lib/time';
import { timing } from '../../timing';
import { CallFindings } from '../interview/CallFindings';
import { CallNotes } from '../../ui/CallNotes';
import { Modal } from '../../ui/Dialogs';
import { ErrorNote } from '../../ui/ErrorNote';
import { Meter } from '../../ui/Meter';
import { emptyTranscriptText, Transcript } from '../../ui/Transcript';
import { saveAudio, uploadAudio } from '../../ui/useCallActions';

export function SavedSession({ callId, notesTemplate, askFeedback }: { callId: number; notesTemplate: string; askFeedback: boolean }) {
  const account = useAccount();
  const queryClient = useQueryClient();
  const [now, setNow] = useState(Date.now());
  const detail = useOp<CallDetail | null>('GetCall', [callId], {
    refetchInterval: (q) => (q.state.data?.transcript?.trim() ? false : timing.projectPollMs),
  });
  const c = detail.data;
  const [uploadOpen, setUploadOpen] = useState(false);
  const [offered, setOffered] = useState(false);
  const [title, setTitle] = useState('');
  const [progress, setProgress] = useState<{ stage: string; percent: number } | null>(null);
  const [uploading, setUploading] = useState(false);
  const [feedbackOpen, setFeedbackOpen] = useState(askFeedback);
  const [note, setNote] = useState('');
  const [error, setError] = useState('');

  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), timing.elapsedTickMs);
    return () => clearInterval(t);
  }, []);

  // Offer the upload once, as soon as the saved interview shows local audio.
  useEffect(() => {
    if (c && !offered && canUpload(c)) {
      setOffered(true);
      setUploadOpen(true);
    }
  }, [c, offered]);

  useBridgeEvent<{ stage: string; percent: number }>('velmora:upload-progress', (p) => uploading && p && setProgress(p));

  const upload = async () => {
    setUploading(true);
    setError('');
    setProgress({ stage: 'preparing', percent: 0 });
    try {
      await uploadAudio(callId, title.trim());
      setProgress({ stage: 'done', percent: 100 });
      setNote('Uploaded to Core.');
      setUploadOpen(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setUploading(false);
      void queryClient.invalidateQueries({ queryKey: ['GetCall', callId] });
    }
  };

  const exportAudio = async () => {
    setError('');
    try {
      const path = await saveAudio(callId);
      if (path) setNote(`Saved to ${path}`);
    } catch (err) {
      setError(errorText(err));
    }
  };

  const webUrl = account.webUrl?.replace(/\/$/, '');
  return (
    <div data-testid="saved-session">
      <p className="ok-note" role="status">
        Session saved.
      </p>
      {note && <p className="notice">{note}</p>}
      {/* While the upload dialog is open its failure shows in the dialog, in front. */}
      <ErrorNote message={(!uploadOpen && error) || undefined} />
      {progress && (
        <div className="panel stack" data-testid="upload-progress">
          <span className="muted">
            Upload: {progress.stage} {progress.percent}%
          </span>
          <Meter value={progress.percent} tone={progress.percent >= 100 ? 'ok' : 'accent'} label="Upload progress" />
        </div>
      )}
      <div className="grid-2">
        <div className="panel">
          <h2>Transcript</h2>
          {detail.isError ? (
            <ErrorNote error={detail.error} onRetry={() => void detail.refetch()} />
          ) : c ? (
            <Transcript callId={callId} text={c.transcript} empty={emptyTranscriptText(c, now, parseStoreTime(c.endedAt))} />
          ) : (
            <p className="notice">Loading transcript…</p>
          )}
        </div>
        <div>
          <CallNotes callId={callId} template={notesTemplate} live={false} />
          <CallFindings callId={callId} />
          <div className="panel stack">
            <div className="row">
              {c?.hasAudio && (
                <button type="button" onClick={() => void exportAudio()}>
                  <Download size={16} aria-hidden /> Save audio
                </button>
              )}
              {c && canUpload(c) && !uploadOpen && (
                <button type="button" onClick={() => setUploadOpen(true)}>
                  Upload to Core
                </button>
              )}
            </div>
            <h2>What's next?</h2>
            <p className="muted" data-testid="whats-next">
              {c?.syncState === 'synced'
                ? 'This interview is in Core, your Velmora workspace on the web: review it there.'
                : 'This interview is kept on this computer only. Nothing is uploaded until you choose "Upload to Core" here or "Sync interview" later; then you can review it in Core, your Velmora workspace on the web.'}
            </p>
            {webUrl && (
              <a href={webUrl} target="_blank" rel="noopener noreferrer">
                <ExternalLink size={14} aria-hidden /> Open Velmora on the web
              </a>
            )}
          </div>
        </div>
      </div>

      <Modal open={uploadOpen} onOpenChange={(o) => !uploading && setUploadOpen(o)} title="Upload this recording to Core?">
        <p className="dialog-text">Core is your Velmora workspace on the web. You can also upload later with Sync interview.</p>
        <label className="field">
          Title (optional)
          <input value={title} onChange={(e) => setTitle(e.target.value)} placeholder="Interview title" />
        </label>
        {uploading && progress && <Meter value={progress.percent} label="Upload progress" />}
        <ErrorNote message={error || undefined} />
        <div className="dialog-actions">
          <button type="button" disabled={uploading} onClick={() => setUploadOpen(false)}>
            Not now
          </button>
          <button type="button" className="primary" disabled={uploading} onClick={() => void upload()}>
            Upload
          </button>
        </div>
      </Modal>

      <Modal open={feedbackOpen && !uploadOpen} onOpenChange={setFeedbackOpen} title="How was this interview?">
        <div className="row">
          {['Great', 'Okay', 'Rough'].map((rating) => (
            <button
              key={rating}
              type="button"
              onClick={() => {
                trackUIEvent('session.feedback', { call_id: callId, rating: rating.toLowerCase() });
                setFeedbackOpen(false);
              }}
            >
              {rating}
            </button>
          ))}
        </div>
      </Modal>
    </div>
  );
}
