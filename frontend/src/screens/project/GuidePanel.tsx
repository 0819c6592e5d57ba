// The project's interview guide: read-only view, editor, and the rule that only a
// project linked to the cloud can have one.
import { useQueryClient } from '@tanstack/react-query';
import { BookOpen, Pencil } from 'lucide-react';
import { useState } from 'react';
import { errorText } from '../../analytics';
import { call } from '../../bridge';
import { opKey, useOp } from '../../bridge/react';
import { draftFromGuide, guideFromDraft, isGuideEmpty, parseGuide, type GuideDraft } from '../../lib/guide';
import { ErrorNote } from '../../ui/ErrorNote';
import { GuideEditor } from './GuideEditor';
import { GuideView } from './GuideView';

export function GuidePanel({ batchId, linked }: { batchId: number; linked: boolean }) {
  const queryClient = useQueryClient();
  const guideText = useOp<string | null>('GetProjectGuide', [batchId], { enabled: linked });
  const [editing, setEditing] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const guide = parseGuide(guideText.data);

  const save = async (draft: GuideDraft) => {
    setSaving(true);
    setError('');
    try {
      const saved = await call<string | null>('SaveProjectGuide', batchId, JSON.stringify(guideFromDraft(draft)));
      queryClient.setQueryData(opKey('GetProjectGuide', batchId), saved ?? '');
      setEditing(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div className="panel" data-testid="guide-panel">
      <div className="row">
        <h2 style={{ flex: 1 }}>
          <BookOpen size={16} aria-hidden /> Interview guide
        </h2>
        {linked && !editing && guideText.isSuccess && (
          <button type="button" className="small" onClick={() => setEditing(true)}>
            <Pencil size={14} aria-hidden /> {isGuideEmpty(guide) ? 'Write guide' : 'Edit guide'}
          </button>
        )}
      </div>
      {!linked ? (
        <p className="notice">Link this project before writing a guide.</p>
      ) : guideText.isError ? (
        <ErrorNote error={guideText.error} onRetry={() => void guideText.refetch()} />
      ) : editing ? (
        <GuideEditor initial={draftFromGuide(guide)} saving={saving} onSave={save} onCancel={() => setEditing(false)} />
      ) : guide && !isGuideEmpty(guide) ? (
        <GuideView guide={guide} />
      ) : (
        guideText.isSuccess && <p className="notice">No guide yet.</p>
      )}
      <ErrorNote message={error || undefined} />
    </div>
  );
}
