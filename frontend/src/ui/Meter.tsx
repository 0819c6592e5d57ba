// Bars for levels, goals, timers and uploads: a value from 0 to 100 and a tone.
export type Tone = 'ok' | 'warning' | 'critical' | 'accent';

export function Meter({ value, tone = 'accent', label, testId }: { value: number; tone?: Tone; label: string; testId?: string }) {
  const v = Math.max(0, Math.min(100, Math.round(value)));
  return (
    <div
      className={`meter tone-${tone}`}
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={v}
      data-testid={testId}
    >
      <div className="meter-fill" style={{ width: `${v}%` }} />
    </div>
  );
}
