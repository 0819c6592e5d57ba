// The guide during the interview: where the interview stands in it, the blocks as an
// outline to jump in, the current block's questions (moved with the arrow keys) and
// the block and interview timers.
import { Check, ChevronLeft, ChevronRight } from 'lucide-react';
import { useEffect, useState } from 'react';
import { errorText } from '../../analytics';
import { call } from '../../bridge';
import { guideTotalMinutes, stepsToBlock, timerTone, type Guide } from '../../lib/guide';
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

  // The cursor moves one question at a time, so a jump is that many single steps.
  const move = async (steps: number) => {
    setError('');
    try {
      for (let i = 0; i < Math.abs(steps); i++) await call('MoveCallGuide', callId, Math.sign(steps));
    } catch (err) {
      setError(errorText(err));
    }
    onMoved();
  };
  const jumpTo = (target: number) => void move(stepsToBlock(guide, { blockIndex, questionIndex }, target));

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
  const next = guide.blocks[blockIndex + 1];
  const blockOver = !!block && block.minutes > 0 && blockElapsed > block.minutes * 60;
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
      <p data-testid="guide-position">
        Block {blockIndex + 1} of {guide.blocks.length}
        {next ? ` · next: ${next.title}` : ' · last block'}
      </p>
      {total > 0 && (
        <div className="stack" style={{ marginBottom: 'var(--space-3)' }}>
          {block && block.minutes > 0 && (
            <Timer label="Block" elapsed={blockElapsed} minutes={block.minutes} />
          )}
          <Timer label="Interview" elapsed={elapsed} minutes={total} />
        </div>
      )}
      {blockOver && next && (
        <div className="warning-note row" data-testid="guide-overrun" style={{ marginBottom: 'var(--space-3)' }}>
          <span style={{ flex: 1, minWidth: '10rem' }}>
            Time for this block is up. Move on to {next.title}?
          </span>
          <button type="button" onClick={() => jumpTo(blockIndex + 1)}>
            Next block
          </button>
        </div>
      )}
      <ol className="guide-outline" aria-label="Guide outline">
        {guide.blocks.map((b, i) => (
          <li key={b.id || i}>
            <button
              type="button"
              className={i < blockIndex ? 'outline-block done' : 'outline-block'}
              aria-current={i === blockIndex ? 'true' : undefined}
              disabled={i === blockIndex || b.questions.length === 0}
              title={b.title}
              onClick={() => jumpTo(i)}
            >
              {i < blockIndex ? (
                <>
                  <Check size={14} aria-hidden />
                  <span className="sr-only">Done: </span>
                </>
              ) : (
                <span className="outline-number">{i + 1}</span>
              )}
              <span className="one-line">{b.title}</span>
              {b.minutes > 0 && <span className="muted">{b.minutes} min</span>}
            </button>
          </li>
        ))}
      </ol>
      {atStart && guide.intro && <p data-testid="guide-intro">{guide.intro}</p>}
      {block && (
        <div data-testid="guide-block" data-block-index={blockIndex}>
          <h3 className="one-line" title={block.title}>
            {block.title} {block.minutes > 0 && <span className="muted">· {block.minutes} min</span>}
          </h3>
          {block.notes && <p className="muted">{block.notes}</p>}
          <ol className="stack" style={{ paddingLeft: '1.25rem' }}>
            {block.questions.map((q, i) => {
              const asked = i < questionIndex;
              const current = i === questionIndex;
              return (
                <li
                  key={q.id || i}
                  className={`guide-question${current ? ' current' : ''}${asked ? ' asked' : ''}`}
                  aria-current={current ? 'step' : undefined}
                >
                  {q.text} {q.key && <span className="key-mark">Key</span>}
                  {asked && <span className="asked-mark">Asked</span>}
                </li>
              );
            })}
          </ol>
        </div>
      )}
      <p className="muted one-line">← → move through the questions</p>
      <ErrorNote message={error || undefined} />
    </div>
  );
}

function Timer({ label, elapsed, minutes }: { label: string; elapsed: number; minutes: number }) {
  const planned = minutes * 60;
  const left = planned - elapsed;
  return (
    <div className="level-row timer-row" data-testid={`timer-${label.toLowerCase()}`}>
      <span className={left >= 0 ? 'muted' : 'over'}>
        {label} {left >= 0 ? `${formatClock(left)} left` : `over by ${formatClock(-left)}`}
      </span>
      <Meter value={(elapsed / planned) * 100} tone={timerTone(elapsed, minutes)} label={`${label} time`} />
    </div>
  );
}
