// Settings: audio input and its check, transcription with the auto-tune card, the
// account, support and logs, and the version.
import { useQueryClient } from '@tanstack/react-query';
import { Save, Wand2 } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useAccount } from '../../AccountGate';
import { errorText } from '../../analytics';
import { useOp } from '../../bridge/react';
import { micIsHeadset, type SourceOption } from '../../lib/audio';
import { autoTuneChanges, chooseModel } from '../../lib/speech';
import { timing } from '../../timing';
import { ConfirmDialog } from '../../ui/Dialogs';
import { ErrorNote } from '../../ui/ErrorNote';
import { useLogOut } from '../AccountBar';
import { AudioInputSection } from '../prepare/AudioInputSection';
import { CheckPanel } from '../prepare/CheckPanel';
import { headsetCheckBlocked, saveSettings, useEditedSettings } from '../prepare/PrepareScreen';
import { TranscriptionSection } from '../prepare/TranscriptionSection';
import { SupportPanel } from './SupportPanel';

export function SettingsScreen() {
  const queryClient = useQueryClient();
  const account = useAccount();
  const logOut = useLogOut();
  const { view, settings, setSettings } = useEditedSettings();
  const sources = useOp<SourceOption[] | null>('ListAudioSources');
  const output = useOp<{ displayName?: string; reason?: string } | null>('GetRecordingOutputInfo');
  const version = useOp<string | null>('AppVersion');
  const [saved, setSaved] = useState('');
  const [saveError, setSaveError] = useState('');
  const [confirm, setConfirm] = useState<'switch' | 'disconnect' | null>(null);

  useEffect(() => {
    if (!saved) return;
    const t = setTimeout(() => setSaved(''), timing.settingsSavedMs);
    return () => clearTimeout(t);
  }, [saved]);

  const save = async () => {
    if (!settings) return;
    setSaved('');
    setSaveError('');
    try {
      await saveSettings(settings);
      setSaved('Settings saved successfully.');
      void queryClient.invalidateQueries({ queryKey: ['GetAppSettings'] });
    } catch (err) {
      setSaveError(`Could not save settings: ${errorText(err)}`);
    }
  };

  const changes = autoTuneChanges(view.data?.autoTuneDiff);
  const list = sources.data ?? [];

  return (
    <div>
      <div className="screen-head">
        <h1>Settings</h1>
        <button type="button" className="primary" disabled={!settings} onClick={() => void save()}>
          <Save size={16} aria-hidden /> Save settings
        </button>
      </div>
      {saved && (
        <p className="ok-note" role="status" data-testid="settings-saved">
          {saved}
        </p>
      )}
      <ErrorNote message={saveError || undefined} />
      {view.isError && <ErrorNote error={view.error} onRetry={() => void view.refetch()} />}

      <div className="grid-2">
        <div>
          {settings && (
            <>
              <div className="panel">
                <h2>Audio input</h2>
                <ErrorNote error={sources.error ?? undefined} />
                <AudioInputSection settings={settings} sources={list} onChange={setSettings} />
                {output.data?.displayName && <p className="muted">Recording format: {output.data.displayName}</p>}
              </div>
              <div className="panel">
                <h2>Transcription</h2>
                <TranscriptionSection
                  settings={settings}
                  onChange={setSettings}
                  onModel={(model) => setSettings(chooseModel(settings, 'auto', model).settings)}
                />
              </div>
            </>
          )}
          {changes.length > 0 && (
            <div className="panel" data-testid="auto-tune-card">
              <h2>
                <Wand2 size={16} aria-hidden /> Auto-tuned during last call
              </h2>
              {view.data?.autoTuneDiff?.message && <p className="muted">{view.data.autoTuneDiff.message}</p>}
              <p className="muted">Your value → the value used, with the change in brackets.</p>
              <ul>
                {changes.map((c) => (
                  <li key={c.label}>
                    {c.label}: {c.text}
                  </li>
                ))}
              </ul>
              <p className="muted">Save settings to keep your own values.</p>
            </div>
          )}
        </div>
        <div>
          {settings && (
            <CheckPanel
              settings={settings}
              language="auto"
              blockedReason={
                !settings.audioSource.trim()
                  ? 'Select call audio source above'
                  : micIsHeadset(list, settings.micSource)
                    ? headsetCheckBlocked
                    : undefined
              }
            />
          )}
          <div className="panel stack">
            <h2>Account</h2>
            <p>
              {account.username ? `Connected as ${account.username}` : 'Connected'}
              {account.plan && <span className="muted"> · {account.plan}</span>}
            </p>
            <div className="row">
              <button type="button" onClick={() => setConfirm('switch')}>
                Switch account
              </button>
              <button type="button" onClick={() => setConfirm('disconnect')}>
                Disconnect
              </button>
            </div>
          </div>
          <SupportPanel version={version.data ?? ''} />
          <p className="muted" data-testid="settings-version">
            Velmora Live {version.data ? `v${version.data}` : ''}
          </p>
        </div>
      </div>

      <ConfirmDialog
        open={confirm !== null}
        onOpenChange={(o) => !o && setConfirm(null)}
        title={confirm === 'switch' ? 'Switch account?' : 'Disconnect Velmora Live?'}
        description={
          confirm === 'switch'
            ? 'This account is disconnected first; then you can connect another Velmora account.'
            : 'Velmora Live will forget this account on this computer. Your projects stay here and in Core, your Velmora workspace on the web.'
        }
        cancelLabel="Stay connected"
        confirmLabel={confirm === 'switch' ? 'Switch account' : 'Disconnect'}
        danger
        onConfirm={logOut}
      />
    </div>
  );
}
