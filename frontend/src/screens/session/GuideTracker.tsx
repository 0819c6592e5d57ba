// The guide during the interview: the current block and question, moved with the
// arrow keys, with a block timer and an interview timer.
import { ChevronLeft, ChevronRight } from 'lucide-react';
import { useEffect, useState } from 'react';
import { errorText } from '../../analytics';
import { call } from '../../bridge';
import { guideTotalMinutes, timerTone, type Guide } from '../../lib/guide';
import { blockAnchor, setBlockAnchor } from '../../lib/storage';
import { formatClock } from '../../lib/time';
import { ErrorNote } from '../../ui/ErrorNote';
import { Meter } from '../../ui/Meter';

export function GuideTracker({ guide, callId, blockIndex, questionIndex, elapsed, onMoved }: {
  guide: Guide;
  callId: number;
  blockIndex: number;
  questionIndex: number;
  elapsed: number;
  onMoved(): void;
}) {
  const [error, setError] = useState('');
  const block = guide.blocks[blockIndex];
  const atStart = blockIndex === 0 && questionIndex < 0;

  // The block timer starts when the block is entered; the start is kept per call so
  // that coming back to the screen does not reset it.
  const [anchor, setAnchor] = useState(() => blockAnchor(sessionStorage, callId) ?? elapsed);
  const [anchorBlock, setAnchorBlock] = useState(blockIndex);
  useEffect(() => {
    if (blockIndex === anchorBlock) return;
    setAnchorBlock(blockIndex);
    setAnchor(elapsed);
    setBlockAnchor(sessionStorage, callId, elapsed);
  }, [blockIndex, anchorBlock, elapsed, callId]);
  useEffect(() => {
    if (blockAnchor(sessionStorage, callId) === undefined) setBlockAnchor(sessionStorage, callId, anchor);
  }, [callId, anchor]);

  const move = async (step: number) => {
    setError('');
    try {
      await call('MoveCallGuide', callId, step);
      onMoved();
    } catch (err) {
      setError(errorText(err));
    }
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName))) return;
      if (e.key === 'ArrowRight') void move(1);
      else if (e.key === 'ArrowLeft') void move(-1);
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  });

  const total = guideTotalMinutes(guide);
  const blockElapsed = Math.max(0, elapsed - anchor);
  return (
    <div className="panel" data-testid="guide-tracker">
      <div className="row">
        <h2 style={{ flex: 1 }}>Guide</h2>
        <button type="button" className="icon" aria-label="Previous question" onClick={() => void move(-1)}>
          <ChevronLeft size={16} aria-hidden />
        </button>
        <button type="button" className="icon" aria-label="Next question" onClick={() => void move(1)}>
          <ChevronRight size={16} aria-hidden />
        </button>
      </div>
      {total > 0 && (
        <div className="stack" style={{ marginBottom: 'var(--space-3)' }}>
          {block && block.minutes > 0 && (
            <Timer label="Block" elapsed={blockElapsed} minutes={block.minutes} />
          )}
          <Timer label="Interview" elapsed={elapsed} minutes={total} />
        </div>
      )}
      {atStart && guide.intro && <p data-testid="guide-intro">{guide.intro}</p>}
      {block && (
        <div data-testid="guide-block" data-block-index={blockIndex}>
          <h3>
            {block.title} {block.minutes > 0 && <span className="muted">· {block.minutes} min</span>}
          </h3>
          {block.notes && <p className="muted">{block.notes}</p>}
          <ol className="stack" style={{ paddingLeft: '1.25rem' }}>
            {block.questions.map((q, i) => (
              <li key={q.id || i} className={i === questionIndex ? 'guide-question current' : 'guide-question'} aria-current={i === questionIndex ? 'step' : undefined}>
                {q.text} {q.key && <span className="key-mark">Key</span>}
              </li>
            ))}
          </ol>
        </div>
      )}
      <p className="muted">← → move through the questions</p>
      <ErrorNote message={error || undefined} />
    </div>
  );
}

function Timer({ label, elapsed, minutes }: { label: string; elapsed: number; minutes: number }) {
  const planned = minutes * 60;
  const left = planned - elapsed;
  return (
    <div className="level-row" data-testid={`timer-${label.toLowerCase()}`}>
      <span className="muted">
        {label} {left >= 0 ? formatClock(left) : `+${formatClock(-left)}`}
      </span>
      <Meter value={(elapsed / planned) * 100} tone={timerTone(elapsed, minutes)} label={`${label} time`} />
    </div>
  );
}
