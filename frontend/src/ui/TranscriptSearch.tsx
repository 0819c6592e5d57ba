// Search across every interview's transcript, on Home and the Interviews list; a
// hit opens its interview at the moment it was said.
import { Search } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useOp } from '../bridge/react';
import { snippetParts, type SearchHit } from '../lib/search';
import { formatClock } from '../lib/time';
import { timing } from '../timing';
import { useNavigation } from '../useNavigation';
import { ErrorNote } from './ErrorNote';

const hitLimit = 20;
// What was typed, echoed back, is cut to this many characters.
const echoLimit = 80;

const echoed = (query: string) => {
  const chars = [...query];
  return chars.length > echoLimit ? `${chars.slice(0, echoLimit).join('')}…` : query;
};

// Where a hit was said: a line's or a mark's moment; a call's notes have none.
const hitPlace = (h: SearchHit) =>
  h.batchId.startsWith('notes-') ? 'Notes' : `${h.speaker} at ${formatClock(h.offsetMs / 1000)}`;

function useSettled(text: string): string {
  const [settled, setSettled] = useState(text);
  useEffect(() => {
    const t = setTimeout(() => setSettled(text), timing.searchTypingPauseMs);
    return () => clearTimeout(t);
  }, [text]);
  return settled;
}

export function TranscriptSearch() {
  const { navigate } = useNavigation();
  const [text, setText] = useState('');
  const query = useSettled(text.trim());
  const hits = useOp<SearchHit[] | null>('SearchTranscripts', [query, hitLimit], { enabled: query !== '' });
  const list = hits.data ?? [];

  return (
    <div className="transcript-search stack">
      <div className="row">
        <Search size={16} aria-hidden />
        <input
          type="search"
          placeholder="Search what was said and noted in every interview"
          aria-label="Search transcripts"
          value={text}
          onChange={(e) => setText(e.target.value)}
          style={{ flex: 1, minWidth: '10rem' }}
        />
      </div>
      {query !== '' &&
        (hits.isError ? (
          <ErrorNote error={hits.error} onRetry={() => void hits.refetch()} />
        ) : hits.isPending ? null : list.length === 0 ? (
          <p className="notice" data-testid="search-empty">
            Nothing said or noted matches “{echoed(query)}”.
          </p>
        ) : (
          <ul className="list" aria-label="Transcript matches">
            {list.map((h) => (
              <li key={h.batchId}>
                <button
                  type="button"
                  className="search-hit ghost"
                  data-testid="search-hit"
                  onClick={() => navigate({ name: 'history-detail', callId: h.callId, atMs: h.offsetMs })}
                >
                  <span className="snippet">
                    {snippetParts(h.snippet).map((p, i) => (p.match ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
                  </span>
                  <span className="muted">
                    {[h.callName || `Interview ${h.callId}`, h.projectName, hitPlace(h)]
                      .filter(Boolean)
                      .join(' · ')}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        ))}
    </div>
  );
}
