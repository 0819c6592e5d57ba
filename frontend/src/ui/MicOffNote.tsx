// Said for as long as it holds, wherever the user prepares or runs an interview: with
// no microphone only the call audio is recorded, so the researcher's own questions
// are missing from the recording and the transcript.
import { MicOff } from 'lucide-react';

export function MicOffNote({ micSource }: { micSource: string | undefined }) {
  if (micSource === undefined || micSource.trim() !== '') return null;
  return (
    <p className="warning-note row" role="status" data-testid="mic-off-note">
      <MicOff size={16} aria-hidden />
      <span>
        <strong>Your voice is not being recorded.</strong> Only the call audio is. Choose your microphone to record
        your questions too.
      </span>
    </p>
  );
}
