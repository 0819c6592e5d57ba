// Changing the language and speech settings of the running session.
import { useState } from 'react';
import { errorText } from '../../analytics';
import { call } from '../../bridge';
import type { AppSettings } from '../../lib/speech';
import { Modal } from '../../ui/Dialogs';
import { ErrorNote } from '../../ui/ErrorNote';
import { EchoReductionToggle } from '../prepare/EchoReductionToggle';
import { LanguageButtons } from '../prepare/LanguageButtons';
import { TranscriptionSection } from '../prepare/TranscriptionSection';
import { useLanguageChoice } from '../prepare/useLanguageChoice';

export function LiveSettingsDialog({ open, onOpenChange, initial, initialLanguage, onApplied }: {
  open: boolean;
  onOpenChange(open: boolean): void;
  initial: AppSettings;
  initialLanguage: string;
  onApplied(): void;
}) {
  const [settings, setSettings] = useState(initial);
  const { language, chooseLanguage, chooseModel } = useLanguageChoice(initialLanguage, settings, setSettings);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const apply = async () => {
    setBusy(true);
    setError('');
    try {
      await call('UpdateLiveSTT', settings, language);
      onApplied();
      onOpenChange(false);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal open={open} onOpenChange={onOpenChange} title="Live settings" wide>
      <div className="stack">
        <LanguageButtons value={language} onChange={chooseLanguage} />
        <TranscriptionSection settings={settings} onChange={setSettings} onModel={chooseModel} />
        {settings.micSource.trim() && <EchoReductionToggle settings={settings} onChange={setSettings} />}
      </div>
      <ErrorNote message={error || undefined} />
      <div className="dialog-actions">
        <button type="button" className="primary" disabled={busy} onClick={() => void apply()}>
          Apply
        </button>
      </div>
    </Modal>
  );
}
