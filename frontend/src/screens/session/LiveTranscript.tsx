// The live transcript: the last lines stored so far, then each committed line as it
// arrives, with the line still being spoken below them. It follows the newest line
// unless the user has scrolled up to re-read, and then says how many lines wait.
// Until the roles are known, one button per speaker names the respondent.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { call } from '../../bridge';
import { useBridgeEvent } from '../../bridge/react';
import type { ActiveCall } from '../../lib/calls';
import {
  addLiveLine,
  liveLineLimit,
  liveLinesFrom,
  liveLineTime,
  speakerLooks,
  withSpeakers,
  type LiveLine,
} from '../../lib/transcript';
import { ErrorNote } from '../../ui/ErrorNote';

// Within this many pixels of the end the view counts as following the newest line.
const followSlackPx = 32;

export function LiveTranscript() {
  const [lines, setLines] = useState<LiveLine[]>([]);
  const [partial, setPartial] = useState<string | null>(null);
  const [loadError, setLoadError] = useState('');
  const [confirmError, setConfirmError] = useState('');
  const [reload, setReload] = useState(0);
  const [waiting, setWaiting] = useState(0);
  const box = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const shown = useRef(0);
  const speakers = useRef<readonly string[]>([]);

  useEffect(() => {
    let live = true;
    (async () => {
      const loaded = (await call<LiveLine[] | null>('GetLiveTranscript', liveLineLimit)) ?? [];
      // Only the last lines came: speakers take their letters from the whole call, as the
      // saved interview gives them, not from who happens to speak first among these.
      const callId = loaded.length >= liveLineLimit ? (await call<ActiveCall | null>('GetActiveCall'))?.callId : 0;
      if (callId) {
        const whole = await call<LiveLine[] | null>('GetCallTranscript', callId).catch(() => null);
        if (live && whole) {
          const first = withSpeakers([], whole);
          speakers.current = [...first, ...speakers.current.filter((id) => !first.includes(id))];
        }
      }
      // Loaded lines carry the labels as they are now (roles confirmed since replace guesses).
      if (live) setLines((current) => current.reduce(addLiveLine, liveLinesFrom(loaded)));
    })().catch((err) => live && setLoadError(err instanceof Error ? err.message : String(err)));
    return () => {
      live = false;
    };
  }, [reload]);

  useBridgeEvent<LiveLine>('transcript:committed', (l) => {
    if (!l?.text) return;
    setPartial(null);
    setLines((list) => addLiveLine(list, l));
  });
  // A partial without words yet still shows that someone is speaking.
  useBridgeEvent<LiveLine>('transcript:partial', (l) => setPartial(l?.text ?? ''));

  const toEnd = useCallback(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
    following.current = true;
    setWaiting(0);
  }, []);

  // New lines: followed when the view is at the end, counted when the user reads above.
  useLayoutEffect(() => {
    const added = Math.max(0, lines.length - shown.current);
    shown.current = lines.length;
    if (following.current) toEnd();
    else if (added > 0) setWaiting((n) => n + added);
  }, [lines, toEnd]);
  useLayoutEffect(() => {
    if (following.current) toEnd();
  }, [partial, toEnd]);

  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= followSlackPx;
    if (following.current) setWaiting(0);
  };

  const confirmRespondent = async (speakerId: string) => {
    setConfirmError('');
    try {
      await call('ConfirmRespondentSpeaker', speakerId);
      setLines([]);
      shown.current = 0;
      setReload((n) => n + 1);
    } catch (err) {
      setConfirmError(err instanceof Error ? err.message : String(err));
    }
  };

  // Back at the newest line, the keyboard stays in the transcript rather than falling
  // to the top of the page with the button that goes away.
  const jumpToLatest = () => {
    toEnd();
    box.current?.focus();
  };

  speakers.current = withSpeakers(speakers.current, lines);
  const look = speakerLooks(speakers.current);
  const rolesKnown = lines.some((l) => l.speaker === 'Respondent');
  const speakersHeard = rolesKnown ? [] : speakers.current.filter((id) => lines.some((l) => l.speakerId === id));
  return (
    <div className="live-transcript-frame">
      {speakersHeard.length > 0 && (
        <div className="row respondent-pick" role="group" aria-label="Who is the respondent?" data-testid="respondent-pick">
          <span className="muted">Who is the respondent?</span>
          {speakersHeard.map((id) => {
            const s = look({ speakerId: id, speaker: 'Speaker', text: '', timestamp: '' });
            return (
              <button
                key={id}
                type="button"
                className={`small speaker-${s?.slot ?? 0}`}
                aria-label={`${s?.label} is the respondent`}
                onClick={() => void confirmRespondent(id)}
              >
                {s?.label}
              </button>
            );
          })}
        </div>
      )}
      <div
        ref={box}
        className="transcript live"
        data-testid="live-transcript"
        aria-live="polite"
        role="region"
        aria-label="Live transcript"
        tabIndex={0}
        onScroll={onScroll}
      >
        {loadError && <p className="muted">{loadError}</p>}
        <ErrorNote message={confirmError || undefined} />
        {lines.length === 0 && partial === null && <p className="notice">Waiting for the first words…</p>}
        {lines.map((l, i) => {
          const s = look(l);
          return (
            <div
              key={l.id ?? `${l.timestamp}-${i}`}
              className={`transcript-line live-line${s ? ` speaker-${s.slot}` : ''}`}
              data-testid="live-line"
            >
              <span className="time">{liveLineTime(l)}</span>
              <span className="speaker">{s?.label ?? l.speaker}</span>
              <span>{l.text}</span>
            </div>
          );
        })}
        {partial !== null && (
          <div className="partial" data-testid="live-partial">
            {partial || 'Someone is speaking…'}
          </div>
        )}
      </div>
      {waiting > 0 && (
        <button type="button" className="jump-latest" onClick={jumpToLatest}>
          Jump to latest ({waiting} new)
        </button>
      )}
    </div>
  );
}
