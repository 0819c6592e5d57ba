// The free disk space before an interview, told as recording time.

export const lowSpaceSeconds = 30 * 60;

export interface RecordingSpace {
  text: string;
  low: boolean;
}

// "Space for about 14 h of recording"; a warning below 30 minutes; nothing when unknown.
export function recordingSpace(seconds: number | undefined): RecordingSpace | null {
  if (seconds === undefined || seconds < 0) return null;
  const amount =
    seconds >= 3600 ? `${Math.floor(seconds / 3600)} h` : `${Math.floor(seconds / 60)} min`;
  if (seconds < lowSpaceSeconds) {
    return { text: `Disk almost full: space for only about ${amount} of recording. Free space before the interview.`, low: true };
  }
  return { text: `Space for about ${amount} of recording`, low: false };
}
