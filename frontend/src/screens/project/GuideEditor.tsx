// Editing a guide: intro, blocks (title, minutes, note, questions with a Key mark,
// reorder and remove) and the notes template. Saving cleans the draft up; every
// change is handed out so the draft can outlive the editor.
import { ArrowDown, ArrowUp, Plus, Trash2 } from 'lucide-react';
import { useEffect, useState } from 'react';
import { moveItem, type DraftBlock, type DraftQuestion, type GuideDraft } from '../../lib/guide';

const newQuestion = (): DraftQuestion => ({ id: '', text: '', note: '', key: false });
const newBlock = (): DraftBlock => ({ id: '', title: '', minutes: '', notes: '', questions: [newQuestion()] });

export function GuideEditor({ initial, saving, onSave, onCancel, onChange }: {
  initial: GuideDraft;
  saving: boolean;
  onSave(draft: GuideDraft): void;
  onCancel(): void;
  onChange(draft: GuideDraft): void;
}) {
  const [draft, setDraft] = useState<GuideDraft>(() => (initial.blocks.length ? initial : { ...initial, blocks: [newBlock()] }));
  useEffect(() => onChange(draft), [draft]); // eslint-disable-line react-hooks/exhaustive-deps
  const setBlock = (i: number, patch: Partial<DraftBlock>) =>
    setDraft((d) => ({ ...d, blocks: d.blocks.map((b, k) => (k === i ? { ...b, ...patch } : b)) }));
  const setQuestion = (i: number, j: number, patch: Partial<DraftQuestion>) =>
    setBlock(i, { questions: draft.blocks[i].questions.map((q, k) => (k === j ? { ...q, ...patch } : q)) });

  return (
    <form
      className="stack"
      data-testid="guide-editor"
      onSubmit={(e) => {
        e.preventDefault();
        onSave(draft);
      }}
    >
      <label className="field">
        Introduction
        <textarea rows={2} value={draft.intro} onChange={(e) => setDraft({ ...draft, intro: e.target.value })} />
      </label>
      {draft.blocks.map((b, i) => (
        <fieldset key={i} className="editor-block" aria-label={`Block ${i + 1}`}>
          <div className="row">
            <input
              type="text"
              aria-label={`Block ${i + 1} title`}
              placeholder="Block title"
              value={b.title}
              onChange={(e) => setBlock(i, { title: e.target.value })}
            />
            <input
              className="minutes-input"
              inputMode="numeric"
              aria-label={`Block ${i + 1} minutes`}
              placeholder="min"
              value={b.minutes}
              onChange={(e) => setBlock(i, { minutes: e.target.value })}
            />
            <button type="button" className="icon ghost" aria-label="Move block up" onClick={() => setDraft({ ...draft, blocks: moveItem(draft.blocks, i, i - 1) })}>
              <ArrowUp size={14} aria-hidden />
            </button>
            <button type="button" className="icon ghost" aria-label="Move block down" onClick={() => setDraft({ ...draft, blocks: moveItem(draft.blocks, i, i + 1) })}>
              <ArrowDown size={14} aria-hidden />
            </button>
            <button type="button" className="icon ghost" aria-label="Remove block" onClick={() => setDraft({ ...draft, blocks: draft.blocks.filter((_, k) => k !== i) })}>
              <Trash2 size={14} aria-hidden />
            </button>
          </div>
          <input
            type="text"
            aria-label={`Block ${i + 1} note`}
            placeholder="Note for yourself (optional)"
            value={b.notes}
            onChange={(e) => setBlock(i, { notes: e.target.value })}
            style={{ width: '100%', marginTop: 'var(--space-2)' }}
          />
          <ol className="stack" style={{ paddingLeft: '1.25rem' }}>
            {b.questions.map((q, j) => (
              <li key={j}>
                <div className="row">
                  <input
                    type="text"
                    aria-label={`Block ${i + 1} question ${j + 1}`}
                    placeholder="Question"
                    value={q.text}
                    onChange={(e) => setQuestion(i, j, { text: e.target.value })}
                  />
                  <button type="button" className="small" aria-pressed={q.key} onClick={() => setQuestion(i, j, { key: !q.key })}>
                    Key
                  </button>
                  <button type="button" className="icon ghost" aria-label="Move question up" onClick={() => setBlock(i, { questions: moveItem(b.questions, j, j - 1) })}>
                    <ArrowUp size={14} aria-hidden />
                  </button>
                  <button type="button" className="icon ghost" aria-label="Move question down" onClick={() => setBlock(i, { questions: moveItem(b.questions, j, j + 1) })}>
                    <ArrowDown size={14} aria-hidden />
                  </button>
                  <button type="button" className="icon ghost" aria-label="Remove question" onClick={() => setBlock(i, { questions: b.questions.filter((_, k) => k !== j) })}>
                    <Trash2 size={14} aria-hidden />
                  </button>
                </div>
              </li>
            ))}
          </ol>
          <button type="button" className="small" onClick={() => setBlock(i, { questions: [...b.questions, newQuestion()] })}>
            <Plus size={14} aria-hidden /> Add question
          </button>
        </fieldset>
      ))}
      <div className="row">
        <button type="button" onClick={() => setDraft({ ...draft, blocks: [...draft.blocks, newBlock()] })}>
          <Plus size={14} aria-hidden /> Add block
        </button>
      </div>
      <label className="field">
        Notes template
        <textarea rows={3} value={draft.notesTemplate} onChange={(e) => setDraft({ ...draft, notesTemplate: e.target.value })} />
      </label>
      <div className="row">
        <button type="submit" className="primary" disabled={saving}>
          Save guide
        </button>
        <button type="button" className="ghost" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}
