// The audio check: a speech-to-text test with the settings on screen, showing its
// state, the input levels with what it has heard on each, the recognised lines and
// the recorded sample.
import { useQueryClient } from '@tanstack/react-query';
import { Play, Square, Volume2 } from 'lucide-react';
import { useState } from 'react';
import { tracked } from '../../analytics';
import { call } from '../../bridge';
import { useBridgeEvent, useOp } from '../../bridge/react';
import { checkStatusText, hearing, hearLevels, heardNothing, type Hearing } from '../../lib/audio';
import type { AppSettings } from '../../lib/speech';
import { addLiveLine, type LiveLine } from '../../lib/transcript';
import { timing } from '../../timing';
import type { CaptureStatus } from '../../ui/CaptureStatus';
import { ErrorNote } from '../../ui/ErrorNote';
import { guardedAction } from '../../ui/guardedAction';
import { Meter } from '../../ui/Meter';

// Polls only while the answer is true: the actions that start a test or a playback
// reload these reads, so an idle screen makes no calls.
const whileActive = (ms: number) => (query: { state: { data?: boolean } }) => (query.state.data ? ms : false);

// Whether a speech-to-text test is running; shared by every screen that asks.
export const useSTTTestActive = () => useOp<boolean>('IsSTTTestActive', [], { refetchInterval: whileActive(timing.sttTestPollMs) });

export function CheckPanel({ settings, language, blockedReason }: { settings: AppSettings; language: string; blockedReason?: string }) {
  const queryClient = useQueryClient();
  const active = useSTTTestActive();
  // Events count from the moment the test starts, before the next poll says it runs.
  const [listening, setListening] = useState(false);
  const running = active.data === true || listening;
  const [status, setStatus] = useState<CaptureStatus>({});
  const [levels, setLevels] = useState({ system: 0, mic: 0 });
  const [heard, setHeard] = useState(heardNothing);
  const [lines, setLines] = useState<LiveLine[]>([]);
  const [partial, setPartial] = useState('');
  const [error, setError] = useState('');
  const sample = useOp<{ durationSec?: number; hasRecording?: boolean; echoHeard?: boolean } | null>('GetSoundCheckRecording', [], {
    enabled: !running,
  });
  const playing = useOp<boolean>('IsSoundCheckPlaybackActive', [], { refetchInterval: whileActive(timing.playbackPollMs) });

  useBridgeEvent<CaptureStatus>('capture:status', (s) => {
    setStatus(s ?? {});
    if (s?.sttStatus === 'Idle') setListening(false);
  });
  useBridgeEvent<{ system: number; mic: number }>('audio:levels', (l) => {
    const next = { system: l?.system ?? 0, mic: l?.mic ?? 0 };
    setLevels(next);
    if (running) setHeard((h) => hearLevels(h, next));
  });
  useBridgeEvent<LiveLine>('transcript:partial', (l) => {
    if (!running) return;
    setPartial(l?.text ?? '');
    if (l?.text) setHeard((h) => ({ ...h, speech: true }));
  });
  useBridgeEvent<LiveLine>('transcript:committed', (l) => {
    if (!running || !l) return;
    setPartial('');
    setHeard((h) => ({ ...h, speech: true }));
    setLines((list) => addLiveLine(list, l).slice(-8));
  });
  useBridgeEvent<{ message?: string }>('transcription:error', (e) => running && setError(e?.message ?? ''));

  const refresh = () =>
    Promise.all(['IsSTTTestActive', 'GetSoundCheckRecording', 'IsSoundCheckPlaybackActive'].map((op) => queryClient.invalidateQueries({ queryKey: [op] })));

  const act = guardedAction(setError, refresh);

  const start = () =>
    act(() => {
      setLines([]);
      setPartial('');
      setHeard(heardNothing);
      return tracked('stt_test.start', { stt_language: language }, () => call('StartSTTTest', settings, language)).then(() =>
        setListening(true),
      );
    });
  const stop = () => act(() => tracked('stt_test.stop', {}, () => call('StopSTTTest')).finally(() => setListening(false)));
  const play = () => act(() => tracked('sound_check.play', {}, () => call('PlaySoundCheck')));
  const stopPlay = () => act(() => tracked('sound_check.playback_stop', {}, () => call('StopSoundCheckPlayback')));

  const heardNow = hearing(heard, !!settings.micSource.trim(), running);
  const statusText = checkStatusText(status);

  return (
    <div className="panel" data-testid="check-panel">
      <div className="row">
        <h2 style={{ flex: 1 }}>Check</h2>
        {running ? (
          <button type="button" onClick={() => void stop()}>
            <Square size={14} aria-hidden /> Stop check
          </button>
        ) : (
          <button type="button" className="primary" disabled={!!blockedReason} onClick={() => void start()}>
            <Play size={14} aria-hidden /> Start check
          </button>
        )}
      </div>
      {blockedReason && !running && <p className="notice">{blockedReason}</p>}
      {statusText && (
        <p className="muted" data-testid="check-status" data-status={status.sttStatus}>
          {statusText}
        </p>
      )}
      <div className="stack">
        <div className="level-row">
          <span className="muted">Call audio</span>
          <Meter value={levels.system} tone={levels.system > 85 ? 'warning' : 'ok'} label="Call sound level" testId="level-system" />
          <HearingNote of={heardNow.system} testId="hearing-system" />
        </div>
        <div className="level-row">
          <span className="muted">Microphone</span>
          <Meter value={levels.mic} tone={levels.mic > 85 ? 'warning' : 'ok'} label="Microphone level" testId="level-mic" />
          <HearingNote of={heardNow.mic} testId="hearing-mic" />
        </div>
      </div>
      {heardNow.silent && <p className="warning-note">No input yet — play system audio or speak into the mic.</p>}
      <div
        className="transcript"
        data-testid="check-transcript"
        tabIndex={lines.length > 0 ? 0 : undefined}
        role="log"
        aria-label="Lines heard by the check"
        style={{ maxHeight: '10rem', marginTop: 'var(--space-2)' }}
      >
        {lines.map((l, i) => (
          <div key={l.id ?? i} className="transcript-line">
            <span className="time">{l.timestamp}</span>
            <span className="speaker">{l.speaker}</span>
            <span>{l.text}</span>
          </div>
        ))}
        {partial && <div className="partial">{partial}</div>}
      </div>
      {sample.data?.hasRecording && !running && (
        <div className="row" style={{ marginTop: 'var(--space-2)' }} data-testid="check-sample">
          <Volume2 size={16} aria-hidden />
          <span className="muted">Recorded sample{sample.data.durationSec ? ` · ${sample.data.durationSec.toFixed(1)} s` : ''}</span>
          {playing.data ? (
            <button type="button" className="small" onClick={() => void stopPlay()}>
              <Square size={12} aria-hidden /> Stop
            </button>
          ) : (
            <button type="button" className="small" onClick={() => void play()}>
              <Play size={12} aria-hidden /> Play sample
            </button>
          )}
        </div>
      )}
      {sample.data?.echoHeard && settings.reduceEcho === false && !running && (
        <p className="warning-note" data-testid="check-echo-hint">
          Using speakers? Turn on echo reduction
        </p>
      )}
      <ErrorNote message={error || undefined} />
    </div>
  );
}

function HearingNote({ of, testId }: { of: Hearing['system']; testId: string }) {
  return (
    <span className={of.heard ? 'ok-note' : 'muted'} data-testid={testId}>
      {of.text}
    </span>
  );
}
