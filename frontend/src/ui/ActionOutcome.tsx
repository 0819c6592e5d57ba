// What the last action on a screen came to: a short note when it worked, or its
// message when it failed. Each new action clears what the one before said.
import { useState } from 'react';
import { errorText } from '../analytics';
import { ErrorNote } from './ErrorNote';

export function useActionOutcome() {
  const [outcome, setOutcome] = useState({ note: '', error: '' });
  // Runs `work`; `done` turns its answer into the note (an empty text shows none).
  // Never rejects: a failure becomes the error shown.
  const run = async <T,>(work: () => Promise<T>, done?: (answer: T) => string): Promise<void> => {
    setOutcome({ note: '', error: '' });
    try {
      const answer = await work();
      setOutcome({ note: done?.(answer) ?? '', error: '' });
    } catch (err) {
      setOutcome({ note: '', error: errorText(err) });
    }
  };
  return { ...outcome, run };
}

export function ActionOutcome({ note, error, testId }: { note: string; error: string; testId?: string }) {
  return (
    <>
      {note && (
        <p className="notice" role="status" data-testid={testId}>
          {note}
        </p>
      )}
      <ErrorNote message={error || undefined} />
    </>
  );
}
