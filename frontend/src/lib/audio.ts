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

// A system output's sound source in the words of its output: PulseAudio names it
// "Monitor of <output>", which says nothing to someone recording a call.
export function callAudioLabel(s: SourceOption): string {
  const text = s.description || s.name;
  const output = /^Monitor of (.+)$/i.exec(text.trim())?.[1];
  return output ? `Sound playing on ${output}` : text;
}

export function micSource(sources: SourceOption[], micName: string): SourceOption | undefined {
  return micName ? sources.find((s) => s.name === micName) : undefined;
}

export function micIsHeadset(sources: SourceOption[], micName: string): boolean {
  const mic = micSource(sources, micName);
  return !!mic && looksLikeHeadset(mic.description || mic.name);
}

// What a running check has heard so far. A level of 1 % or more on an input counts
// as hearing it; a recognised line proves the call audio is heard when it is the
// only input, and proves something is heard in any case.
export interface Heard {
  system: boolean;
  mic: boolean;
  speech: boolean;
}
export const heardNothing: Heard = { system: false, mic: false, speech: false };

export function hearLevels(heard: Heard, levels: { system: number; mic: number }): Heard {
  const next = { ...heard, system: heard.system || levels.system >= 1, mic: heard.mic || levels.mic >= 1 };
  return next.system === heard.system && next.mic === heard.mic ? heard : next;
}

export interface Hearing {
  system: { heard: boolean; text: string };
  mic: { heard: boolean; text: string };
  silent: boolean; // nothing at all heard by a running check
}

export function hearing(heard: Heard, micOn: boolean, running: boolean): Hearing {
  const system = heard.system || (heard.speech && !micOn);
  const mic = micOn && heard.mic;
  const waiting = running ? 'Not heard yet' : '';
  return {
    system: { heard: system, text: system ? 'Hearing call audio ✓' : waiting },
    mic: { heard: mic, text: !micOn ? 'Microphone off' : mic ? 'Hearing your microphone ✓' : waiting },
    silent: running && !heard.system && !heard.mic && !heard.speech,
  };
}

// The state of a check in words: the service's own status names stay out of sight.
export function checkStatusText(status: { sttStatus?: string; message?: string }): string {
  switch (status.sttStatus) {
    case undefined:
    case '':
      return '';
    case 'Connecting':
      return 'Connecting…';
    case 'Streaming':
      return 'Listening';
    case 'Idle':
    case 'Stopped':
      return 'Check stopped';
    case 'Error':
      return status.message || 'The check stopped with an error.';
    default:
      return status.sttStatus;
  }
}
