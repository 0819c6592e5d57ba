// "Reduce echo from speakers": whether the call audio the microphone picks up from
// the speakers is removed before it reaches the recording and the transcript.
import type { AppSettings } from '../../lib/speech';

export function EchoReductionToggle({ settings, onChange }: { settings: AppSettings; onChange(s: AppSettings): void }) {
  return (
    <label className="row" style={{ gap: 'var(--space-2)' }}>
      <input
        type="checkbox"
        checked={settings.reduceEcho !== false}
        onChange={(e) => onChange({ ...settings, reduceEcho: e.target.checked })}
      />
      Reduce echo from speakers
    </label>
  );
}
