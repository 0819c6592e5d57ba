// Actions on a finished interview shared by the session and interview screens.
import { tracked } from '../analytics';
import { call } from '../bridge';
import type { UploadResult } from '../lib/calls';

// Copies the recording out through the save dialog; resolves with the saved path.
export const saveAudio = (callId: number) =>
  tracked('audio.export', { call_id: callId }, () => call<string | null>('ExportCallAudio', callId));

export const syncInterview = (callId: number) =>
  tracked('livesync.sync_interview', { call_id: callId }, () => call<UploadResult | null>('SyncInterview', callId));

export const uploadAudio = (callId: number, title: string) =>
  tracked('livesync.upload_audio', { call_id: callId }, () => call<UploadResult | null>('UploadCallAudioToCore', callId, title));
