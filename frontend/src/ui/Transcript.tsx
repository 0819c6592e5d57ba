// A stored transcript, each "[mm:ss] speaker: text" line split into its columns.
import { transcriptLines } from '../lib/transcript';

export function Transcript({ text, empty }: { text: string; empty: string }) {
  const lines = transcriptLines(text);
  if (lines.length === 0) return <p className="notice" data-testid="transcript-empty">{empty}</p>;
  return (
    <div className="transcript" data-testid="transcript" tabIndex={0} role="region" aria-label="Transcript">
      {lines.map((l, i) =>
        l.time !== undefined ? (
          <div key={i} className="transcript-line">
            <span className="time">{l.time}</span>
            <span className="speaker">{l.speaker}</span>
            <span>{l.text}</span>
          </div>
        ) : (
          <div key={i} className="transcript-line whole">
            {l.text}
          </div>
        ),
      )}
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
