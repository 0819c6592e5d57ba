// Audio source rules shared by the prepare and settings screens.

export interface SourceOption {
  name: string;
  description: string;
  isMonitor: boolean;
}

const headsetWords = ['bluetooth', 'hands-free', 'hands free', 'ag audio', 'гарнитур'];

// Bluetooth headsets drop to a narrow-band profile while their microphone is open,
// which ruins both the call and the transcript.
export function looksLikeHeadset(description: string | undefined): boolean {
  const d = (description ?? '').toLowerCase();
  return headsetWords.some((w) => d.includes(w));
}

export function micSource(sources: SourceOption[], micName: string): SourceOption | undefined {
  return micName ? sources.find((s) => s.name === micName) : undefined;
}

export function micIsHeadset(sources: SourceOption[], micName: string): boolean {
  const mic = micSource(sources, micName);
  return !!mic && looksLikeHeadset(mic.description || mic.name);
}

// Level percentages below 1 on both inputs mean nothing is arriving yet.
export function inputIsSilent(levels: { system: number; mic: number }): boolean {
  return levels.system < 1 && levels.mic < 1;
}
