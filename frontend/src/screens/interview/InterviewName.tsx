// The interview's heading, which the researcher can rename in place: Enter or Save
// keeps the new name, Escape or Cancel leaves it as it was.
import { Pencil } from 'lucide-react';
import { useState } from 'react';
import { errorText, tracked } from '../../analytics';
import { call } from '../../bridge';
import { ErrorNote } from '../../ui/ErrorNote';

export function InterviewName({ callId, title, onRenamed }: { callId: number; title: string; onRenamed(): void }) {
  const [draft, setDraft] = useState<string | null>(null);
  const [error, setError] = useState('');

  const save = async () => {
    const name = (draft ?? '').trim();
    if (!name || name === title) return setDraft(null);
    try {
      await tracked('interview.rename', { call_id: callId }, () => call('RenameCall', callId, name));
      setDraft(null);
      setError('');
      onRenamed();
    } catch (err) {
      setError(errorText(err));
    }
  };

  if (draft === null) {
    return (
      <>
        <h1>{title}</h1>
        <button type="button" className="icon ghost" aria-label="Rename interview" title="Rename interview" onClick={() => setDraft(title)}>
          <Pencil size={16} aria-hidden />
        </button>
      </>
    );
  }
  return (
    <div className="row">
      <input
        aria-label="Interview name"
        value={draft}
        autoFocus
        maxLength={200}
        onChange={(e) => setDraft(e.target.value)}
        onKeyDown={(e) => (e.key === 'Enter' ? void save() : e.key === 'Escape' && setDraft(null))}
      />
      <button type="button" className="primary small" disabled={!draft.trim()} onClick={() => void save()}>
        Save
      </button>
      <button type="button" className="small" onClick={() => setDraft(null)}>
        Cancel
      </button>
      <ErrorNote message={error || undefined} />
    </div>
  );
}
