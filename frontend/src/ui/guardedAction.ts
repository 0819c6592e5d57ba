// An action a panel runs: its error is cleared first, a failure is shown in plain
// words, and what the panel shows is refreshed either way.
import { errorText } from '../analytics';

export function guardedAction(setError: (message: string) => void, refresh: () => unknown) {
  return async (work: () => Promise<unknown>) => {
    setError('');
    try {
      await work();
    } catch (err) {
      setError(errorText(err));
    } finally {
      void refresh();
    }
  };
}
