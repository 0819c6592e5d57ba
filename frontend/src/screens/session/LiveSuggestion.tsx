// The question the research worker suggests asking now, with what can be done with it
// and a glimpse of what is queued behind it. Nothing shows while it has nothing to offer.
import { Lightbulb } from 'lucide-react';
import { useState } from 'react';
import { errorText } from '../../analytics';
import { call } from '../../bridge';
import { useOp } from '../../bridge/react';
import { hasSuggestion, isOwnQuestion, rungWords, type SuggestionAction, type SuggestionState } from '../../lib/liveHelp';
import { timing } from '../../timing';
import { ErrorNote } from '../../ui/ErrorNote';

export function LiveSuggestion() {
  const state = useOp<SuggestionState>('GetActiveSuggestion', [], { refetchInterval: timing.livePollMs });
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const s = state.data;

  const act = async (action: SuggestionAction) => {
    setBusy(true);
    setError('');
    try {
      await call('ActOnSuggestion', action);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
      void state.refetch();
    }
  };

  if (s?.status === 'loading' && s.goal) {
    return (
      <div className="panel live-help" data-testid="live-suggestion" aria-live="polite">
        <p className="muted one-line" title={s.goal}>
          Preparing a follow-up on: {s.goal}
        </p>
      </div>
    );
  }
  if (!hasSuggestion(s)) return null;

  const opening = s.rungLabel === 'opening';
  const step = opening ? 'Warm-up' : rungWords(s.rungLabel, s.rungIndex, s.totalRungs);
  const then = s.upcoming?.[0];
  return (
    <div className="panel live-help" data-testid="live-suggestion" aria-live="polite">
      <div className="row" style={{ flexWrap: 'nowrap' }}>
        <Lightbulb size={16} aria-hidden />
        <h2 className="one-line" style={{ flex: 1, margin: 0 }} title={s.goal}>
          {s.goal || 'Suggested question'}
        </h2>
        {step && <span className="muted one-line">{step}</span>}
      </div>
      <p className="suggested-question">{s.question}</p>
      <div className="row">
        <button type="button" className="primary small" disabled={busy} onClick={() => void act('ask')}>
          I asked it
        </button>
        <button type="button" className="small" disabled={busy} onClick={() => void act('answered')}>
          Already answered
        </button>
        {!isOwnQuestion(s) && (
          <button type="button" className="small" disabled={busy} onClick={() => void act('skip')}>
            Skip
          </button>
        )}
        <button type="button" className="ghost small" disabled={busy} onClick={() => void act('not_now')}>
          Not now
        </button>
        {opening && (
          <button type="button" className="ghost small" disabled={busy} onClick={() => void act('skip_intro')}>
            Skip warm-up
          </button>
        )}
      </div>
      {then && (
        <p className="muted one-line" title={then.question}>
          Then: {then.question}
          {s.upcoming!.length > 1 && ` (+${s.upcoming!.length - 1} more)`}
        </p>
      )}
      <ErrorNote message={error || undefined} />
    </div>
  );
}
