// A saved call's transcript: its lines as the application reads them out of the store,
// each speaker in the colour and with the letter it had live (the stored
// "[mm:ss] speaker: text" lines split into their columns until those have loaded).
// Opened at a moment or playing, the line heard then is marked and kept in view;
// each line can be copied as a quote and played from its time. Where the call went
// off the record, a divider sits between the lines before and after.
import { useQuery } from '@tanstack/react-query';
import { Quote } from 'lucide-react';
import { useEffect, useRef } from 'react';
import { call } from '../bridge';
import { useOp } from '../bridge/react';
import { pauseText, type CallPause } from '../lib/calls';
import { lineAt, timeSeconds } from '../lib/search';
import { savedTranscriptLines, transcriptLines, type LiveLine, type TranscriptLine } from '../lib/transcript';

interface Props {
  callId: number;
  text: string;
  empty: string;
  focusMs?: number;
  onCopyQuote?: (line: TranscriptLine) => void;
  onPlayLine?: (line: TranscriptLine) => void;
}

export function Transcript({ callId, text, empty, focusMs, onCopyQuote, onPlayLine }: Props) {
  // Read again whenever the stored text changes (finalized, speaker roles edited).
  const saved = useQuery({
    queryKey: ['GetCallTranscript', callId, text],
    queryFn: () => call<LiveLine[] | null>('GetCallTranscript', callId),
    enabled: !!text?.trim(),
  });
  const pauses = useOp<CallPause[] | null>('ListCallPauses', [callId]).data ?? [];
  const lines = saved.data?.length ? savedTranscriptLines(saved.data) : transcriptLines(text);
  // Each pause goes before the first line heard at or after it (after the last line when none is).
  const pausesBefore = (i: number) =>
    pauses.filter((p) => {
      const at = (j: number) => timeSeconds(lines[j]?.time);
      const first = lines.findIndex((_, j) => (at(j) ?? -1) * 1000 >= p.offsetMs);
      return (first === -1 ? lines.length : first) === i;
    });
  const divider = (p: CallPause) => (
    <div key={`pause-${p.id}`} className="transcript-pause" role="note" data-testid="transcript-pause">
      {pauseText(p)}
    </div>
  );
  const focused = focusMs === undefined ? -1 : lineAt(lines.map((l) => l.time), focusMs);
  const focusRef = useRef<HTMLDivElement>(null);
  // A block body: Chromium's scrollIntoView returns a promise, and an effect that hands
  // back anything but a clean-up function brings the page down.
  useEffect(() => {
    focusRef.current?.scrollIntoView?.({ block: 'center' });
  }, [focused]);

  if (lines.length === 0) return <p className="notice" data-testid="transcript-empty">{empty}</p>;
  return (
    <div className="transcript" data-testid="transcript" tabIndex={0} role="region" aria-label="Transcript">
      {lines.map((l, i) => [
        ...pausesBefore(i).map(divider),
        l.time !== undefined ? (
          <div
            key={i}
            ref={i === focused ? focusRef : undefined}
            className={`transcript-line${l.slot !== undefined ? ` speaker-${l.slot}` : ''}${i === focused ? ' focused' : ''}`}
            aria-current={i === focused ? 'true' : undefined}
          >
            {onPlayLine ? (
              <button type="button" className="time link" aria-label={`Play from ${l.time}`} onClick={() => onPlayLine(l)}>
                {l.time}
              </button>
            ) : (
              <span className="time">{l.time}</span>
            )}
            <span className="speaker">{l.speaker}</span>
            <span>{l.text}</span>
            {onCopyQuote && (
              <button type="button" className="icon ghost copy-quote" aria-label="Copy quote" title="Copy quote" onClick={() => onCopyQuote(l)}>
                <Quote size={14} aria-hidden />
              </button>
            )}
          </div>
        ) : (
          <div key={i} className="transcript-line whole">
            {l.text}
          </div>
        ),
      ])}
      {pausesBefore(lines.length).map(divider)}
    </div>
  );
}

// What an empty transcript says: a recording made without transcription says so at
// once; otherwise still finalizing for a short while after the end, then whether
// lines were captured at all.
export function emptyTranscriptText(
  call: { endedAt?: string; transcriptFinalized?: boolean; recordingOnly?: boolean },
  now: number,
  endedMs?: number,
): string {
  if (call.recordingOnly) return 'Recorded without a transcript.';
  if (endedMs !== undefined && now - endedMs < 30000) return 'Finalizing transcript…';
  return call.transcriptFinalized ? 'No transcript lines were captured.' : 'Transcript not available for this session.';
}
