// The hypotheses the research worker is testing in this interview, how far the
// answers have moved each, and the quotes behind them; a quote can be starred to keep.
import { Star } from 'lucide-react';
import { useState } from 'react';
import { errorText } from '../../analytics';
import { call } from '../../bridge';
import { useOp } from '../../bridge/react';
import { hypothesesWithEvidence, leaning, verdicts, type Evidence, type HypothesesSnapshot } from '../../lib/liveHelp';
import { timing } from '../../timing';
import { ErrorNote } from '../../ui/ErrorNote';

// The newest quotes of a hypothesis that fit beside the transcript.
const shownQuotes = 3;

export function LiveHypotheses() {
  const snapshot = useOp<HypothesesSnapshot>('GetHypothesesSnapshot', [], { refetchInterval: timing.livePollMs });
  const evidence = useOp<Evidence[]>('ListEvidenceForActiveCall', [], { refetchInterval: timing.livePollMs });
  const [error, setError] = useState('');
  const hypotheses = hypothesesWithEvidence(snapshot.data, evidence.data);
  if (hypotheses.length === 0) return null;

  const toggleStar = async (id: number) => {
    setError('');
    try {
      await call('ToggleEvidenceStar', id);
    } catch (err) {
      setError(errorText(err));
    }
    void evidence.refetch();
  };

  return (
    <div className="panel live-help" data-testid="live-hypotheses">
      <h2>Hypotheses</h2>
      <ul className="stack hypothesis-list">
        {hypotheses.map((h) => (
          <li key={h.id} data-testid="live-hypothesis">
            <div className="row" style={{ flexWrap: 'nowrap' }}>
              <span className="one-line" style={{ flex: 1 }} title={h.text}>
                {h.text}
              </span>
              {verdicts[h.status] && <span className="badge">{verdicts[h.status]}</span>}
              <span className="muted" data-testid="hypothesis-leaning">
                {leaning(h.score)}
              </span>
            </div>
            {h.evidence.length > 0 && (
              <ul className="evidence-list">
                {h.evidence.slice(0, shownQuotes).map((e) => (
                  <li key={e.id} className="row" style={{ flexWrap: 'nowrap', alignItems: 'flex-start' }}>
                    <button
                      type="button"
                      className={e.saved ? 'icon ghost starred' : 'icon ghost'}
                      aria-label="Star quote"
                      aria-pressed={e.saved}
                      onClick={() => void toggleStar(e.id)}
                    >
                      <Star size={14} aria-hidden fill={e.saved ? 'currentColor' : 'none'} />
                    </button>
                    <q>{e.quote}</q>
                  </li>
                ))}
                {h.evidence.length > shownQuotes && (
                  <li className="muted">{h.evidence.length - shownQuotes === 1 ? '1 earlier quote' : `${h.evidence.length - shownQuotes} earlier quotes`}</li>
                )}
              </ul>
            )}
          </li>
        ))}
      </ul>
      <ErrorNote message={error || undefined} />
    </div>
  );
}
