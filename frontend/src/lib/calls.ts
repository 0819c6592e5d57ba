// Interview records as the call operations return them.
import { parseProfile, respondentName } from './profile';
import type { CoreQuestion } from './questions';
import { formatDate, formatDuration, parseStoreTime, secondsBetween } from './time';

export interface EndedCall {
  id: number;
  name: string;
  profileJson: string;
  startedAt: string;
  endedAt: string;
  liveSourceId?: string;
  coreInterviewId?: string;
  coreWebUrl?: string;
  syncState: string;
  syncError?: string;
  hasAudio: boolean;
  recordingOnly: boolean;
  remoteOnly: boolean;
  trashed: boolean;
  number?: number; // its place among its project's calls
  recordedMs?: number; // the recording's length, once the call ended
}

export interface CallDetail extends EndedCall {
  transcript: string;
  audioPath?: string;
  transcriptFinalized: boolean;
  transcriptFinalizedAt?: string;
  researchBatchId?: number;
  researchBatchName?: string;
  coreFolderId?: string;
  questions?: CoreQuestion[];
}

export interface ActiveCall {
  active: boolean;
  callId: number;
  profileJson: string;
  updatedAt: string;
  speakerStatus: string;
  respondentSpeakerId?: string;
  questions?: CoreQuestion[];
  startedAt?: string;
  guideJson?: string;
  guideBlockIndex: number;
  guideQuestionIndex: number;
}

// Where the running session is on its call's recording time line (GetSessionClock);
// callId is 0 when nothing records.
export interface SessionClock {
  callId: number;
  recordedMs: number;
  paused: boolean;
}

// A stretch taken off the record (ListCallPauses): nothing was recorded from pausedAt
// to resumedAt, and offsetMs is where in the recording it falls.
export interface CallPause {
  id: number;
  offsetMs: number;
  pausedAt: string;
  resumedAt?: string;
}

// "Off the record for 2 min 5 s", or "Off the record until the end" for a call ended paused.
export function pauseText(p: CallPause): string {
  const from = parseStoreTime(p.pausedAt);
  const to = parseStoreTime(p.resumedAt);
  if (from === undefined || to === undefined) return 'Off the record until the end';
  return `Off the record for ${formatDuration(Math.max(0, to - from) / 1000)}`;
}

export interface EditableSpeaker {
  speakerId: string;
  displayName?: string;
  role: string;
  sampleText: string;
  batchCount: number;
  avgConfidence: number;
}

export interface UploadResult {
  interviewId?: string;
  webUrl?: string;
}

// Audio that is on this computer only and can still go up to the cloud.
export const canUpload = (c: Pick<EndedCall, 'hasAudio' | 'remoteOnly' | 'syncState'>) =>
  c.hasAudio && !c.remoteOnly && c.syncState !== 'synced';

// How an interview is named in lists and headings: the name the researcher gave it,
// else the respondent once the research worker knows them, else its number in its project.
export const interviewTitle = (c: Pick<EndedCall, 'id' | 'name' | 'profileJson' | 'number'>) =>
  c.name?.trim() || respondentName(parseProfile(c.profileJson)) || `Interview ${c.number || c.id}`;

// How long an interview lasted: its recording's length; the span from start to end
// only for one whose length was never kept (older or remote-only interviews).
export const interviewSeconds = (c: Pick<EndedCall, 'startedAt' | 'endedAt' | 'recordedMs'>) =>
  c.recordedMs ? c.recordedMs / 1000 : secondsBetween(c.startedAt, c.endedAt);

// When an interview took place and how long it lasted: "Mar 1, 2026 · 34 min".
export const interviewWhen = (c: Pick<EndedCall, 'startedAt' | 'endedAt' | 'recordedMs'>) =>
  [formatDate(c.startedAt), formatDuration(interviewSeconds(c))].filter(Boolean).join(' · ');

// An interview a crash left unfinished, as GetInterruptedInterview tells it.
export interface InterruptedInterview {
  callId: number;
  projectId: number;
  projectName: string;
  callName: string;
  startedAt: string;
  recordedMs: number;
  lines: number;
  recordingOnly: boolean;
}

// "Started Mar 1, 2026, 10:00 AM · 2 min 5 s recorded · 12 transcript lines".
export function interruptedDetails(i: InterruptedInterview): string {
  const started = parseStoreTime(i.startedAt);
  const when =
    started === undefined
      ? ''
      : `Started ${new Date(started).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' })}`;
  const lines = `${i.lines} transcript ${i.lines === 1 ? 'line' : 'lines'}`;
  return [when, `${formatDuration(i.recordedMs / 1000)} recorded`, i.recordingOnly ? '' : lines]
    .filter(Boolean)
    .join(' · ');
}
