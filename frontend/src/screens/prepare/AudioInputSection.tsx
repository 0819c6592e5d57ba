// Call audio (system monitors) and the optional microphone, with the headset warning.
import { AlertTriangle } from 'lucide-react';
import { callAudioLabel, micIsHeadset, type SourceOption } from '../../lib/audio';
import type { AppSettings } from '../../lib/speech';
import { EchoReductionToggle } from './EchoReductionToggle';

export function AudioInputSection({ settings, sources, onChange }: {
  settings: AppSettings;
  sources: SourceOption[];
  onChange(s: AppSettings): void;
}) {
  const monitors = sources.filter((s) => s.isMonitor);
  const mics = sources.filter((s) => !s.isMonitor);
  const headset = micIsHeadset(sources, settings.micSource);
  // A stored source the list no longer offers stays visible rather than silently changing.
  const known = (list: SourceOption[], name: string) => !name || list.some((s) => s.name === name);
  return (
    <div className="stack">
      <label className="field">
        Call audio
        <select value={settings.audioSource} onChange={(e) => onChange({ ...settings, audioSource: e.target.value })}>
          <option value="">Select call audio…</option>
          {monitors.map((s) => (
            <option key={s.name} value={s.name}>
              {callAudioLabel(s)}
            </option>
          ))}
          {!known(monitors, settings.audioSource) && <option value={settings.audioSource}>{settings.audioSource}</option>}
        </select>
      </label>
      <label className="field">
        Your microphone (optional)
        <select value={settings.micSource} onChange={(e) => onChange({ ...settings, micSource: e.target.value })}>
          <option value="">Off (system only)</option>
          {mics.map((s) => (
            <option key={s.name} value={s.name}>
              {s.description || s.name}
            </option>
          ))}
          {!known(mics, settings.micSource) && <option value={settings.micSource}>{settings.micSource}</option>}
        </select>
      </label>
      {settings.micSource.trim() && <EchoReductionToggle settings={settings} onChange={onChange} />}
      {headset && (
        <div className="warning-note row" role="alert">
          <AlertTriangle size={16} aria-hidden />
          <span style={{ flex: 1 }}>
            This looks like a Bluetooth headset. Its microphone switches the headset to a low-quality call mode that ruins
            the recording.
          </span>
          <button type="button" className="small" onClick={() => onChange({ ...settings, micSource: '' })}>
            Use system audio only
          </button>
        </div>
      )}
    </div>
  );
}
