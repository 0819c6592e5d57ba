// Actions on a finished interview shared by the session and interview screens.
import { tracked } from '../analytics';
import { call } from '../bridge';
import type { UploadResult } from '../lib/calls';

// Copies the recording out through the save dialog; resolves with the saved path.
export const saveAudio = (callId: number) =>
  tracked('audio.export', { call_id: callId }, () => call<string | null>('ExportCallAudio', callId));

// Saves the transcript as "md", "txt", "srt" or "vtt"; resolves with the saved path.
export const saveTranscript = (callId: number, format: TranscriptFormat) =>
  tracked('transcript.export', { call_id: callId, format }, () => call<string | null>('ExportCallTranscript', callId, format));

export type TranscriptFormat = 'md' | 'txt' | 'srt' | 'vtt';

export const transcriptFormats: { format: TranscriptFormat; label: string }[] = [
  { format: 'md', label: 'Markdown (.md)' },
  { format: 'txt', label: 'Plain text (.txt)' },
  { format: 'srt', label: 'Subtitles (.srt)' },
  { format: 'vtt', label: 'Web subtitles (.vtt)' },
];

export const syncInterview = (callId: number) =>
  tracked('livesync.sync_interview', { call_id: callId }, () => call<UploadResult | null>('SyncInterview', callId));

export const uploadAudio = (callId: number, title: string) =>
  tracked('livesync.upload_audio', { call_id: callId }, () => call<UploadResult | null>('UploadCallAudioToCore', callId, title));
