// Speech model, how soon a line ends (one slider over the turn values) and, under
// Advanced, the turn values themselves.
import { modelHint, models, modelUsesConfidence, type AppSettings } from '../../lib/speech';
import { pacePosition, paceValues } from '../../lib/pace';
import { Slider } from '../../ui/Slider';

export function TranscriptionSection({ settings, onChange, onModel }: {
  settings: AppSettings;
  onChange(s: AppSettings): void;
  onModel(model: string): void;
}) {
  const pace = pacePosition(settings);
  const number = (key: keyof AppSettings, min: number, max: number, step: number, label: string) => (
    <label className="field">
      {label}
      <input
        type="number"
        min={min}
        max={max}
        step={step}
        value={String(settings[key] ?? 0)}
        onChange={(e) => onChange({ ...settings, [key]: Number(e.target.value) })}
      />
    </label>
  );
  return (
    <div className="stack">
      <label className="field">
        Speech model
        <select value={settings.sttModel} onChange={(e) => onModel(e.target.value)}>
          {models.map((m) => (
            <option key={m.id} value={m.id}>
              {m.label}
            </option>
          ))}
        </select>
        <span className="muted" data-testid="model-hint">
          {modelHint(settings.sttModel)}
        </span>
      </label>
      <div className="field">
        <span className="row">
          How soon a line ends <strong data-testid="pace-label">{pace.label}</strong>
        </span>
        <Slider
          label="How soon a line ends"
          value={pace.position}
          min={0}
          max={100}
          step={5}
          onChange={(p) => onChange({ ...settings, ...paceValues(p) })}
        />
        <span className="row muted" style={{ justifyContent: 'space-between' }}>
          <span>Patient</span>
          <span>Snappy</span>
        </span>
      </div>
      <details>
        <summary>Advanced</summary>
        <div className="grid-2" style={{ marginTop: 'var(--space-2)' }}>
          {number('maxSpeakers', 0, 8, 1, 'Speaker hint (0 = none)')}
          {modelUsesConfidence(settings.sttModel) && number('eotConfidence', 0.1, 0.9, 0.05, 'End-of-turn confidence')}
          {number('minTurnSilenceMs', 100, 5000, 50, 'Minimum silence (ms)')}
          {number('maxTurnSilenceMs', 100, 5000, 50, 'Maximum silence (ms)')}
        </div>
      </details>
    </div>
  );
}
