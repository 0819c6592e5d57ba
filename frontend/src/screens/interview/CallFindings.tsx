// What the research worker found in a finished interview, as the local database keeps
// it: the quotes the researcher starred and the hypotheses with how the answers leaned.
import { useQueries } from '@tanstack/react-query';
import { Star } from 'lucide-react';
import { call } from '../../bridge';
import { opKey, useOp } from '../../bridge/react';
import { leaning, verdicts, type Evidence, type Hypothesis } from '../../lib/liveHelp';
import { ErrorNote } from '../../ui/ErrorNote';

export function CallFindings({ callId }: { callId: number }) {
  const listed = useOp<Hypothesis[] | null>('ListHypothesesForCall', [callId]);
  const hypotheses = (listed.data ?? []).filter((h) => h.status !== 'archived');
  const evidence = useQueries({
    queries: hypotheses.map((h) => ({
      queryKey: opKey('ListEvidenceForHypothesis', h.id),
      queryFn: () => call<Evidence[] | null>('ListEvidenceForHypothesis', h.id),
    })),
  });
  if (listed.isError) return <ErrorNote error={listed.error} onRetry={() => void listed.refetch()} />;
  if (hypotheses.length === 0) return null;

  const starred = evidence
    .flatMap((q) => q.data ?? [])
    .filter((e) => e.saved && e.quote.trim())
    .sort((a, b) => a.createdAt.localeCompare(b.createdAt) || a.id - b.id);
  const about = (e: Evidence) => hypotheses.find((h) => h.id === e.hypothesisId)?.text ?? '';

  return (
    <div className="panel stack" data-testid="call-findings">
      <h2>
        <Star size={16} aria-hidden /> Starred quotes
      </h2>
      {starred.length > 0 ? (
        <ul className="stack evidence-list" data-testid="starred-quotes">
          {starred.map((e) => (
            <li key={e.id}>
              <q>{e.quote}</q>
              {about(e) && <span className="muted"> · {about(e)}</span>}
            </li>
          ))}
        </ul>
      ) : (
        <p className="muted">No quotes starred in this interview.</p>
      )}
      <h2>Hypotheses</h2>
      <ul className="stack hypothesis-list" data-testid="call-hypotheses">
        {hypotheses.map((h) => (
          <li key={h.id} className="row" style={{ flexWrap: 'nowrap' }}>
            <span style={{ flex: 1 }}>{h.text}</span>
            {verdicts[h.status] && <span className="badge">{verdicts[h.status]}</span>}
            <span className="muted">{leaning(h.score)}</span>
          </li>
        ))}
      </ul>
      {evidence.some((q) => q.isError) && <ErrorNote message="Some quotes could not be read." />}
    </div>
  );
}
