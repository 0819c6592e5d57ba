// Choosing which detected speaker is the respondent and which the interviewer.
import { useState } from 'react';
import { errorText, tracked } from '../../analytics';
import { call } from '../../bridge';
import { useOp } from '../../bridge/react';
import type { EditableSpeaker } from '../../lib/calls';
import { clipAtWord, guessRoles, speakerLooks, withSpeakers, type LiveLine } from '../../lib/transcript';
import { Modal } from '../../ui/Dialogs';
import { ErrorNote } from '../../ui/ErrorNote';

export function SpeakerRolesDialog({ callId, open, onOpenChange, onSaved }: {
  callId: number;
  open: boolean;
  onOpenChange(open: boolean): void;
  onSaved(): void;
}) {
  const speakers = useOp<EditableSpeaker[] | null>('ListCallSpeakers', [callId], { enabled: open });
  // The lines tell a guess of the roles and each speaker's letter, as the transcript shows it.
  const lines = useOp<LiveLine[] | null>('GetCallTranscript', [callId], { enabled: open }).data ?? [];
  const list = speakers.data ?? [];
  const [respondent, setRespondent] = useState('');
  const [interviewer, setInterviewer] = useState('');
  const [error, setError] = useState('');
  const listed = (id?: string) => (list.some((s) => s.speakerId === id) ? id : undefined);
  const guess = guessRoles(lines);
  const resp =
    respondent || list.find((s) => s.role === 'respondent')?.speakerId || listed(guess.respondent) || list[0]?.speakerId || '';
  const guessedInterviewer = listed(guess.interviewer);
  const intv =
    interviewer ||
    list.find((s) => s.role === 'interviewer')?.speakerId ||
    (guessedInterviewer !== resp ? guessedInterviewer : undefined) ||
    list.find((s) => s.speakerId !== resp)?.speakerId ||
    '';
  const look = speakerLooks(withSpeakers([], lines));
  const nameOf = (s: EditableSpeaker) =>
    s.displayName || look({ speakerId: s.speakerId, speaker: 'Speaker', text: '', timestamp: '' })?.label || `Speaker ${s.speakerId}`;

  const save = async () => {
    setError('');
    try {
      await tracked(
        'speaker.roles_updated',
        { call_id: callId, respondent_speaker_id: resp, interviewer_speaker_id: intv },
        () => call('UpdateCallSpeakerRoles', callId, resp, intv),
      );
      onSaved();
      onOpenChange(false);
    } catch (err) {
      setError(errorText(err));
    }
  };

  const picker = (label: string, value: string, set: (v: string) => void) => (
    <label className="field">
      {label}
      <select value={value} onChange={(e) => set(e.target.value)}>
        {list.map((s) => (
          <option key={s.speakerId} value={s.speakerId}>
            {nameOf(s)} — “{clipAtWord(s.sampleText, 60)}”
          </option>
        ))}
      </select>
    </label>
  );

  return (
    <Modal open={open} onOpenChange={onOpenChange} title="Edit speaker roles" wide>
      {speakers.isError ? (
        <ErrorNote error={speakers.error} />
      ) : list.length < 2 ? (
        <p className="notice">{speakers.isPending ? 'Loading speakers…' : 'At least two speakers are needed to set roles.'}</p>
      ) : (
        <div className="stack">
          {picker('Respondent', resp, setRespondent)}
          {picker('Interviewer', intv, setInterviewer)}
          {resp === intv && <p className="warning-note">Pick two different speakers.</p>}
        </div>
      )}
      <ErrorNote message={error || undefined} />
      <div className="dialog-actions">
        <button type="button" className="primary" disabled={list.length < 2 || resp === intv} onClick={() => void save()}>
          Save roles
        </button>
      </div>
    </Modal>
  );
}
