// Preparing an interview or a quick recording: language, audio sources, speech
// settings, the check, the call length, and starting.
import { useQueryClient } from '@tanstack/react-query';
import { Minus, Mic, Play, Plus } from 'lucide-react';
import { useEffect, useState } from 'react';
import { errorText, tracked } from '../../analytics';
import { call } from '../../bridge';
import { useOp } from '../../bridge/react';
import { useCaptureActive } from '../../LeaveRecordingGuard';
import { micIsHeadset, type SourceOption } from '../../lib/audio';
import { guideTotalMinutes, parseGuide } from '../../lib/guide';
import { defaultLanguage, settingsFromView, type AppSettings, type AppSettingsView } from '../../lib/speech';
import type { ScreenState } from '../../navigation';
import { ErrorNote } from '../../ui/ErrorNote';
import { useNavigation } from '../../useNavigation';
import { MicOffNote } from '../../ui/MicOffNote';
import { AudioInputSection } from './AudioInputSection';
import { CheckPanel, useSTTTestActive } from './CheckPanel';
import { LanguageButtons } from './LanguageButtons';
import { recordingSpace } from './recordingSpace';
import { TranscriptionSection } from './TranscriptionSection';
import { useLanguageChoice } from './useLanguageChoice';

export const headsetCheckBlocked = 'Select a non-Bluetooth microphone before starting the check.';

export function saveSettings(settings: AppSettings): Promise<unknown> {
  return tracked('settings.saved', {}, () => call('SaveAppSettings', settings));
}

// The settings being edited on a screen, seeded once from the stored ones.
export function useEditedSettings() {
  const view = useOp<AppSettingsView | null>('GetAppSettings');
  const [settings, setSettings] = useState<AppSettings | null>(null);
  useEffect(() => {
    if (view.data !== undefined && settings === null) setSettings(settingsFromView(view.data));
  }, [view.data, settings]);
  return { view, settings, setSettings };
}

export function PrepareScreen({ screen }: { screen: ScreenState }) {
  const quick = !!screen.simpleMode;
  const batchId = screen.batchId ?? 0;
  const { navigate } = useNavigation();
  const queryClient = useQueryClient();
  const captureActive = useCaptureActive();
  const { view, settings, setSettings } = useEditedSettings();
  const sources = useOp<SourceOption[] | null>('ListAudioSources');
  const output = useOp<{ displayName?: string; reason?: string; spaceSeconds?: number } | null>('GetRecordingOutputInfo');
  const guideText = useOp<string | null>('GetProjectGuide', [batchId], { enabled: !quick && batchId > 0 });
  const checkRunning = useSTTTestActive().data === true;
  const { language, chooseLanguage, chooseModel } = useLanguageChoice(defaultLanguage, settings, setSettings);
  const guideMinutes = guideTotalMinutes(parseGuide(guideText.data));
  const [minutes, setMinutes] = useState(0);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState('');

  // The call starts at the guide's own length, whatever it is; the steps of 5 only
  // apply once the researcher changes it, and a change is said beside the control.
  const shortest = Math.min(5, guideMinutes);
  const longest = Math.max(180, guideMinutes);
  useEffect(() => {
    if (guideMinutes > 0) setMinutes(guideMinutes);
  }, [guideMinutes]);

  if (view.isError) {
    return (
      <>
        <Head quick={quick} name={screen.researchBatchName} />
        <ErrorNote error={view.error} onRetry={() => void view.refetch()} />
      </>
    );
  }
  if (!settings) return <p className="notice">Loading settings…</p>;

  const list = sources.data ?? [];
  const headset = micIsHeadset(list, settings.micSource);
  const noSource = !settings.audioSource.trim();
  const blocked = noSource
    ? 'Select call audio source above'
    : checkRunning
      ? 'Stop check first'
      : headset
        ? 'Choose a non-Bluetooth microphone'
        : '';
  const checkLanguage = quick ? 'auto' : language;

  const start = async () => {
    setStarting(true);
    setError('');
    try {
      if (checkRunning) await tracked('stt_test.stop', {}, () => call('StopSTTTest'));
      if (screen.forceNew && captureActive) await tracked('session.stop', {}, () => call('StopSession'));
      await saveSettings(settings);
      if (quick) {
        await tracked('recording.start', { research_batch_id: batchId, force_new: !!screen.forceNew }, () =>
          call('StartRecording', batchId, !!screen.forceNew),
        );
      } else {
        const callMinutes = guideMinutes > 0 ? minutes : 0;
        await tracked(
          'session.start',
          { research_batch_id: batchId, force_new: !!screen.forceNew, stt_language: language, call_minutes: callMinutes },
          () =>
            callMinutes > 0
              ? call('StartSessionForMinutes', batchId, !!screen.forceNew, language, callMinutes)
              : call('StartSession', batchId, !!screen.forceNew, language),
        );
      }
      await queryClient.invalidateQueries();
      navigate({ name: 'session', batchId, simpleMode: quick, forceNew: screen.forceNew, researchBatchName: screen.researchBatchName });
    } catch (err) {
      setError(errorText(err));
    } finally {
      setStarting(false);
    }
  };

  return (
    <div>
      <Head quick={quick} name={screen.researchBatchName} />
      <div className="grid-2">
        <div>
          {!quick && (
            <div className="panel">
              <h2>Interview language</h2>
              <LanguageButtons value={language} onChange={chooseLanguage} />
            </div>
          )}
          <div className="panel">
            <h2>Audio input</h2>
            <ErrorNote error={sources.error ?? undefined} />
            <AudioInputSection settings={settings} sources={list} onChange={setSettings} />
            <MicOffNote micSource={settings.micSource} />
            {output.data?.displayName && (
              <p className="muted" title={output.data.reason}>
                Recording format: {output.data.displayName}
              </p>
            )}
            <RecordingSpaceLine seconds={output.data?.spaceSeconds} />
          </div>
          {!quick && (
            <div className="panel">
              <h2>Transcription</h2>
              <TranscriptionSection settings={settings} onChange={setSettings} onModel={chooseModel} />
            </div>
          )}
        </div>
        <div>
          <CheckPanel
            settings={settings}
            language={checkLanguage}
            blockedReason={noSource ? 'Select call audio source above' : headset ? headsetCheckBlocked : undefined}
          />
          {!quick && guideMinutes > 0 && (
            <div className="panel" data-testid="call-length">
              <h2>Call length</h2>
              <div className="row">
                <button type="button" className="icon" aria-label="5 minutes shorter" disabled={minutes <= shortest} onClick={() => setMinutes(Math.max(shortest, minutes - 5))}>
                  <Minus size={14} aria-hidden />
                </button>
                <strong aria-live="polite">{minutes} min</strong>
                <button type="button" className="icon" aria-label="5 minutes longer" disabled={minutes >= longest} onClick={() => setMinutes(Math.min(longest, minutes + 5))}>
                  <Plus size={14} aria-hidden />
                </button>
                <span className="muted" data-testid="call-length-note">
                  {minutes === guideMinutes
                    ? "The guide's own timing."
                    : `The guide's ${guideMinutes} min are scaled to ${minutes} min: each block's minutes change with it.`}
                </span>
              </div>
            </div>
          )}
        </div>
      </div>
      <div className="panel row action-bar">
        <ErrorNote message={error || undefined} />
        <button type="button" className="primary" disabled={!!blocked || starting} onClick={() => void start()} data-testid="start-button">
          {quick ? <Mic size={16} aria-hidden /> : <Play size={16} aria-hidden />}
          {blocked || (quick ? 'Start recording' : 'Start interview')}
        </button>
      </div>
    </div>
  );
}

function RecordingSpaceLine({ seconds }: { seconds?: number }) {
  const space = recordingSpace(seconds);
  if (!space) return null;
  if (space.low) return <p className="warning-note" role="alert" data-testid="recording-space">{space.text}</p>;
  return <p className="muted" data-testid="recording-space">{space.text}</p>;
}

function Head({ quick, name }: { quick: boolean; name?: string }) {
  return (
    <div className="screen-head">
      <h1>{quick ? 'Quick recording' : 'Prepare interview'}</h1>
      {name && !quick && <span className="muted">{name}</span>}
    </div>
  );
}
