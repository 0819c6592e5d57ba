// The live transcript: the last lines stored so far, then each committed line as it
// arrives, with the line still being spoken below them.
import { useEffect, useRef, useState } from 'react';
import { call } from '../../bridge';
import { useBridgeEvent } from '../../bridge/react';
import { addLiveLine, liveLineLimit, liveLinesFrom, liveLineTime, type LiveLine } from '../../lib/transcript';

export function LiveTranscript() {
  const [lines, setLines] = useState<LiveLine[]>([]);
  const [partial, setPartial] = useState('');
  const [loadError, setLoadError] = useState('');
  const end = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    call<LiveLine[] | null>('GetLiveTranscript', liveLineLimit).then(
      (loaded) => live && setLines((current) => current.reduce(addLiveLine, liveLinesFrom(loaded ?? []))),
      (err) => live && setLoadError(err instanceof Error ? err.message : String(err)),
    );
    return () => {
      live = false;
    };
  }, []);

  useBridgeEvent<LiveLine>('transcript:committed', (l) => {
    if (!l?.text) return;
    setPartial('');
    setLines((list) => addLiveLine(list, l));
  });
  useBridgeEvent<LiveLine>('transcript:partial', (l) => setPartial(l?.text ?? ''));

  // A block body: Chromium's scrollIntoView returns a promise, and an effect that
  // hands back anything but a clean-up function brings the whole page down.
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: 'nearest' });
  }, [lines, partial]);

  return (
    <div className="transcript live" data-testid="live-transcript" aria-live="polite">
      {loadError && <p className="muted">{loadError}</p>}
      {lines.length === 0 && !partial && <p className="notice">Waiting for the first words…</p>}
      {lines.map((l, i) => (
        <div key={l.id ?? `${l.timestamp}-${i}`} className="transcript-line" data-testid="live-line">
          <span className="time">{liveLineTime(l)}</span>
          <span className="speaker">{l.speaker}</span>
          <span>{l.text}</span>
        </div>
      ))}
      {partial && <div className="partial">{partial}</div>}
      <div ref={end} />
    </div>
  );
}
