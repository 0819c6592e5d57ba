// The project's interview guide: read-only view, editor, and the rule that only a
// project linked to the cloud can have one. An edit not saved yet is kept as a draft
// in the browser, so leaving the screen by any way does not lose it.
import { useQueryClient, type QueryClient } from '@tanstack/react-query';
import { BookOpen, Pencil } from 'lucide-react';
import { useState } from 'react';
import { errorText } from '../../analytics';
import { call } from '../../bridge';
import { opKey, useOp } from '../../bridge/react';
import { draftFromGuide, guideFromDraft, isGuideEmpty, parseGuide, type Guide, type GuideDraft } from '../../lib/guide';
import { dropGuideDraft, guideDraft, keepGuideDraft } from '../../lib/storage';
import { ErrorNote } from '../../ui/ErrorNote';
import { GuideEditor } from './GuideEditor';
import { GuideView } from './GuideView';

// Saves a draft as the project's guide and forgets the kept copy.
export async function saveGuideDraft(queryClient: QueryClient, batchId: number, draft: GuideDraft) {
  const saved = await call<string | null>('SaveProjectGuide', batchId, JSON.stringify(guideFromDraft(draft)));
  queryClient.setQueryData(opKey('GetProjectGuide', batchId), saved ?? '');
  dropGuideDraft(localStorage, batchId);
}

export const unsavedGuideDraft = (batchId: number) => guideDraft<GuideDraft>(localStorage, batchId);

// Whether a draft would save as something other than the stored guide.
const differs = (draft: GuideDraft, guide: Guide | null) =>
  JSON.stringify(guideFromDraft(draft)) !== JSON.stringify(guideFromDraft(draftFromGuide(guide)));

export function GuidePanel({ batchId, linked }: { batchId: number; linked: boolean }) {
  const queryClient = useQueryClient();
  const guideText = useOp<string | null>('GetProjectGuide', [batchId], { enabled: linked });
  const [kept, setKept] = useState(() => unsavedGuideDraft(batchId));
  const [editing, setEditing] = useState(!!kept);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const guide = parseGuide(guideText.data);

  const changed = (draft: GuideDraft) =>
    differs(draft, guide) ? keepGuideDraft(localStorage, batchId, draft) : dropGuideDraft(localStorage, batchId);
  const cancel = () => {
    dropGuideDraft(localStorage, batchId);
    setKept(undefined);
    setEditing(false);
  };

  const save = async (draft: GuideDraft) => {
    setSaving(true);
    setError('');
    try {
      await saveGuideDraft(queryClient, batchId, draft);
      setKept(undefined);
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
        guideText.isSuccess && (
          <>
            {kept && (
              <p className="notice" data-testid="guide-draft-note">
                Your changes from before are not saved yet. Save the guide to keep them, or Cancel to drop them.
              </p>
            )}
            <GuideEditor initial={kept ?? draftFromGuide(guide)} saving={saving} onSave={save} onCancel={cancel} onChange={changed} />
          </>
        )
      ) : guide && !isGuideEmpty(guide) ? (
        <GuideView guide={guide} />
      ) : (
        guideText.isSuccess && <p className="notice">No guide yet.</p>
      )}
      <ErrorNote message={error || undefined} />
    </div>
  );
}
