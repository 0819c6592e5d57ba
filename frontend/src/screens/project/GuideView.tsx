// A guide shown read-only: intro, timed blocks with their questions, notes template
// and any leftover text the store could not place.
import type { Guide } from '../../lib/guide';
import { guideTotalMinutes } from '../../lib/guide';

export function GuideView({ guide }: { guide: Guide }) {
  const total = guideTotalMinutes(guide);
  return (
    <div className="stack" data-testid="guide-view">
      {total > 0 && <span className="muted">{total} min in total</span>}
      {guide.intro && <p>{guide.intro}</p>}
      {guide.blocks.map((b, i) => (
        <div key={b.id || i} className="editor-block">
          <h3>
            {b.title} {b.minutes > 0 && <span className="muted">· {b.minutes} min</span>}
          </h3>
          {b.notes && <p className="muted">{b.notes}</p>}
          <ol>
            {b.questions.map((q, j) => (
              <li key={q.id || j}>
                {q.text} {q.key && <span className="key-mark">Key</span>}
                {q.note && <div className="muted">{q.note}</div>}
              </li>
            ))}
          </ol>
        </div>
      ))}
      {guide.notes_template && (
        <div>
          <h3>Notes template</h3>
          <pre className="muted" style={{ whiteSpace: 'pre-wrap' }}>
            {guide.notes_template}
          </pre>
        </div>
      )}
      {guide.remainder && (
        <div className="warning-note">
          <p>This leftover text is not part of the guide. Save to drop it.</p>
          <pre style={{ whiteSpace: 'pre-wrap' }}>{guide.remainder}</pre>
        </div>
      )}
    </div>
  );
}
