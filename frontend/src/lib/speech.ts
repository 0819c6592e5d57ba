// Interview language and speech model choices, and the settings record they live in.

export interface AppSettings {
  audioSource: string;
  micSource: string;
  sttModel: string;
  maxSpeakers: number;
  eotConfidence: number;
  minTurnSilenceMs: number;
  maxTurnSilenceMs: number;
  velmoraTarget?: string;
  reduceEcho?: boolean; // absent: on
}

export interface STTBaseline {
  sttModel: string;
  maxSpeakers: number;
  eotConfidence: number;
  minTurnSilenceMs: number;
  maxTurnSilenceMs: number;
}

export interface AppSettingsView extends AppSettings {
  velmoraBaseUrl?: string;
  hasApiKey?: boolean;
  autoTuneDiff?: { baseline: STTBaseline; current: STTBaseline; reason?: string; message?: string };
}

export const languages = [
  { code: 'auto', label: 'Auto' },
  { code: 'en', label: 'English' },
  { code: 'es', label: 'Spanish' },
  { code: 'de', label: 'German' },
  { code: 'fr', label: 'French' },
  { code: 'pt', label: 'Portuguese' },
  { code: 'it', label: 'Italian' },
  { code: 'ru', label: 'Russian' },
] as const;
export const defaultLanguage = 'en';

export const multilingualModel = 'universal-streaming-multilingual';
export const proModel = 'universal-3-6-pro';
// The service's own model names, with what each means for an interview.
export const models = [
  { id: multilingualModel, label: 'Universal streaming (multilingual)', hint: 'Lines appear fastest; for English and the other languages offered except Russian.' },
  { id: proModel, label: 'Universal-3.6 Pro', hint: 'A little slower, more accurate words; needed for Russian.' },
] as const;

export const modelHint = (model: string) => models.find((m) => m.id === displayModel(model))?.hint ?? '';

// Older names of the pro model show as the model itself.
export function displayModel(model: string | undefined): string {
  const m = (model ?? '').trim();
  if (m === 'u3-rt-pro' || m.startsWith('universal-3')) return proModel;
  return m || multilingualModel;
}

// A model as the user knows it: its name, never its identifier.
export function modelName(model: unknown): string {
  const id = displayModel(typeof model === 'string' ? model : '');
  return models.find((m) => m.id === id)?.label ?? id;
}

// Russian is only transcribed by the pro model, so the two choices follow each other.
export function chooseLanguage(settings: AppSettings, language: string): { settings: AppSettings; language: string } {
  return language === 'ru' ? { settings: { ...settings, sttModel: proModel }, language } : { settings, language };
}

export function chooseModel(settings: AppSettings, language: string, model: string): { settings: AppSettings; language: string } {
  return { settings: { ...settings, sttModel: model }, language: language === 'ru' && model !== proModel ? 'en' : language };
}

// The end-of-turn confidence means nothing to the "u3" models.
export const modelUsesConfidence = (model: string) => !model.includes('u3');

export const emptySettings: AppSettings = {
  audioSource: '',
  micSource: '',
  sttModel: multilingualModel,
  maxSpeakers: 0,
  eotConfidence: 0,
  minTurnSilenceMs: 0,
  maxTurnSilenceMs: 0,
};

export function settingsFromView(view: Partial<AppSettingsView> | null | undefined): AppSettings {
  const v = view ?? {};
  return {
    audioSource: v.audioSource ?? '',
    micSource: v.micSource ?? '',
    sttModel: displayModel(v.sttModel),
    maxSpeakers: v.maxSpeakers ?? 0,
    eotConfidence: v.eotConfidence ?? 0,
    minTurnSilenceMs: v.minTurnSilenceMs ?? 0,
    maxTurnSilenceMs: v.maxTurnSilenceMs ?? 0,
    reduceEcho: v.reduceEcho ?? true,
  };
}

// The auto-tune card: each value the tuner changed, as "old → new (+change)".
export function autoTuneChanges(diff: AppSettingsView['autoTuneDiff']): { label: string; text: string }[] {
  if (!diff) return [];
  const rows: { label: string; key: keyof STTBaseline; unit: string }[] = [
    { label: 'Model', key: 'sttModel', unit: '' },
    { label: 'Speaker hint', key: 'maxSpeakers', unit: '' },
    { label: 'End-of-turn confidence', key: 'eotConfidence', unit: '' },
    { label: 'Minimum silence', key: 'minTurnSilenceMs', unit: ' ms' },
    { label: 'Maximum silence', key: 'maxTurnSilenceMs', unit: ' ms' },
  ];
  return rows
    .filter((r) => diff.baseline[r.key] !== diff.current[r.key])
    .map(({ label, key, unit }) => {
      const [a, b] = [diff.baseline[key], diff.current[key]];
      if (typeof a !== 'number' || typeof b !== 'number') return { label, text: `${modelName(a)} → ${modelName(b)}` };
      const change = Math.round((b - a) * 1000) / 1000;
      return { label, text: `${a}${unit} → ${b}${unit} (${change > 0 ? '+' : ''}${change}${unit})` };
    });
}
