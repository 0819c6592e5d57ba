// The project's interview goal: progress bar and texts, or a field to set it.
import { Target } from 'lucide-react';
import { useState } from 'react';
import { goalInputError, goalProgress, parseGoal } from '../../lib/goal';
import { ErrorNote } from '../../ui/ErrorNote';
import { Meter } from '../../ui/Meter';

export function GoalPanel({ goal, completed, onSave }: { goal: number; completed: number; onSave(goal: number): Promise<void> }) {
  const [editing, setEditing] = useState(false);
  const [input, setInput] = useState('');
  const [error, setError] = useState('');
  const progress = goalProgress(completed, goal);

  const save = async () => {
    const value = parseGoal(input);
    if (value === undefined) return setError(goalInputError);
    setError('');
    await onSave(value);
    setEditing(false);
  };

  return (
    <div className="panel" data-testid="goal-panel">
      <h2>
        <Target size={16} aria-hidden /> Interview goal
      </h2>
      {goal > 0 && !editing ? (
        <div className="stack">
          <div className="row">
            <strong>{progress.label}</strong>
            <span className="muted">{progress.percent}%</span>
          </div>
          <Meter value={progress.percent} tone={progress.percent >= 100 ? 'ok' : 'accent'} label="Goal progress" />
          <p className="notice">{progress.message}</p>
          <div className="row">
            <button type="button" className="small" onClick={() => (setInput(String(goal)), setEditing(true))}>
              Change goal
            </button>
            <button type="button" className="small ghost" onClick={() => void onSave(0)}>
              Remove goal
            </button>
          </div>
        </div>
      ) : (
        <form
          className="row"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <input
            inputMode="numeric"
            aria-label="Interviews planned"
            placeholder="Interviews planned"
            value={input}
            onChange={(e) => setInput(e.target.value)}
            style={{ width: '12rem' }}
          />
          <button type="submit">Set goal</button>
          {editing && (
            <button type="button" className="ghost" onClick={() => setEditing(false)}>
              Cancel
            </button>
          )}
        </form>
      )}
      <ErrorNote message={error || undefined} />
    </div>
  );
}
