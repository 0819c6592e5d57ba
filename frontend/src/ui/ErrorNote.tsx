// A failed operation's message in plain words, with a way to try again.
import { AlertCircle, RotateCw } from 'lucide-react';
import { errorText } from '../analytics';

export function ErrorNote({ error, message, onRetry }: { error?: unknown; message?: string; onRetry?: () => void }) {
  if (!error && !message) return null;
  return (
    <div className="error-note" role="alert">
      <AlertCircle size={16} aria-hidden />
      <span>{message ?? errorText(error)}</span>
      {onRetry && (
        <button type="button" className="ghost small" onClick={onRetry}>
          <RotateCw size={14} aria-hidden /> Try again
        </button>
      )}
    </div>
  );
}
