// The researcher's own notes on a call: a free text (started from the guide's notes
// template) and the moments marked in it. Live, M (Ctrl+M while typing) or the button
// marks "now" and says so where the eye is; marks can be renamed, and a removed one
// can be brought back.
import { useQueryClient } from '@tanstack/react-query';
import { Bookmark, Trash2, Undo2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../analytics';
import { call } from '../bridge';
import { opKey, useOp } from '../bridge/react';
import type { CallMark } from '../lib/marks';
import { formatClock } from '../lib/time';
import { ErrorNote } from './ErrorNote';
import { guardedAction } from './guardedAction';
import { useToast } from './Toasts';

// Notes are saved this long after the last keystroke (and when the field is left).
const saveAfterMs = 800;
// "Marked 12:34" stays this long.
const markedToastMs = 3000;

const markTime = (m: CallMark) => formatClock(m.offsetMs / 1000);

function typingIn(target: EventTarget | null): boolean {
  const t = target as HTMLElement | null;
  return !!t && (t.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName));
}

export function CallNotes({ callId, template, live }: { callId: number; template: string; live: boolean }) {
  const queryClient = useQueryClient();
  const stored = useOp<string>('GetCallNotes', [callId]);
  const marks = useOp<CallMark[]>('ListCallMarks', [callId]);
  const [text, setText] = useState<string | null>(null);
  const [state, setState] = useState<'' | 'saving' | 'saved'>('');
  const [moment, setMoment] = useState('');
  const [error, setError] = useState('');
  const [removed, setRemoved] = useState<CallMark | null>(null);
  const toast = useToast();
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const pending = useRef<string | null>(null);

  // The field starts from the saved notes, else from the guide's template.
  useEffect(() => {
    if (text === null && stored.isSuccess) setText(stored.data || template);
  }, [stored.isSuccess, stored.data, template, text]);

  // What was saved is what the next screen on this call starts from.
  const store = async (value: string) => {
    await call('SaveCallNotes', callId, value);
    queryClient.setQueryData(opKey('GetCallNotes', callId), value);
  };
  const save = async () => {
    clearTimeout(timer.current);
    const value = pending.current;
    if (value === null) return;
    pending.current = null;
    setState('saving');
    try {
      await store(value);
      setState('saved');
    } catch (err) {
      setState('');
      setError(errorText(err));
    }
  };
  const edit = (value: string) => {
    setText(value);
    pending.current = value;
    setState('');
    clearTimeout(timer.current);
    timer.current = setTimeout(() => void save(), saveAfterMs);
  };
  // What is typed is never lost to leaving the screen.
  useEffect(
    () => () => {
      if (pending.current !== null) void store(pending.current).catch(() => undefined);
    },
    [callId],
  );

  const refresh = () => queryClient.invalidateQueries({ queryKey: ['ListCallMarks', callId] });
  const act = guardedAction(setError, refresh);
  const markNow = (note: string) =>
    act(async () => {
      const m = await call<CallMark | null>('AddCallMark', callId, -1, note);
      if (m) toast(`Marked ${markTime(m)}`, markedToastMs);
    });
  const remove = (m: CallMark) =>
    act(async () => {
      await call('DeleteCallMark', m.id);
      setRemoved(m);
    });
  const undoRemove = (m: CallMark) =>
    act(async () => {
      setRemoved(null);
      await call('AddCallMark', callId, m.offsetMs, m.note);
    });

  // M marks outside text fields; Ctrl+M (or Cmd+M) marks from anywhere, the notes included.
  useEffect(() => {
    if (!live) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.altKey || e.shiftKey || e.key.toLowerCase() !== 'm') return;
      const withModifier = e.ctrlKey || e.metaKey;
      if (!withModifier && typingIn(e.target)) return;
      e.preventDefault();
      void markNow('');
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  return (
    <div className="panel stack" data-testid="call-notes">
      <h2>Notes</h2>
      <ErrorNote message={error || undefined} />
      {stored.isError && <ErrorNote error={stored.error} onRetry={() => void stored.refetch()} />}
      <label className="stack">
        <span className="muted">
          Your notes {state === 'saving' ? '· saving…' : state === 'saved' ? '· saved' : ''}
        </span>
        <textarea
          rows={live ? 5 : 8}
          value={text ?? ''}
          disabled={text === null}
          onChange={(e) => edit(e.target.value)}
          onBlur={() => void save()}
        />
      </label>
      {live && (
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            void markNow(moment.trim());
            setMoment('');
          }}
        >
          <input
            aria-label="Note for this moment"
            placeholder="Note for this moment"
            value={moment}
            onChange={(e) => setMoment(e.target.value)}
            style={{ flex: 1 }}
          />
          <button type="submit" title="Mark this moment (M, or Ctrl+M while typing)" aria-keyshortcuts="M Control+M">
            <Bookmark size={16} aria-hidden /> Mark moment
          </button>
        </form>
      )}
      {removed && (
        <p className="row muted" role="status" data-testid="mark-removed">
          Removed the mark at {markTime(removed)}.
          <button type="button" className="small" onClick={() => void undoRemove(removed)}>
            <Undo2 size={14} aria-hidden /> Undo
          </button>
        </p>
      )}
      {(marks.data?.length ?? 0) > 0 && (
        <ul className="marks" aria-label="Marked moments">
          {marks.data!.map((m) => (
            <li key={m.id} className="row" data-testid="call-mark">
              <span className="time">{markTime(m)}</span>
              <input
                aria-label={`Note at ${markTime(m)}`}
                defaultValue={m.note}
                placeholder="Marked moment"
                onBlur={(e) => e.target.value !== m.note && void act(() => call('UpdateCallMark', m.id, e.target.value))}
                style={{ flex: 1 }}
              />
              <button
                type="button"
                className="icon ghost"
                aria-label={`Remove the mark at ${markTime(m)}`}
                onClick={() => void remove(m)}
              >
                <Trash2 size={14} aria-hidden />
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
