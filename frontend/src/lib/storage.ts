// What the interface keeps in the browser's storage.

export const quickNoticeKey = 'velmora.quick-record-notice-seen-v2';
export const feedbackCountKey = 'velmora.feedback-completion-count';
export const guideAnchorKey = (callId: number) => `velmora.guideBlockAnchor.${callId}`;
export const guideDraftKey = (batchId: number) => `velmora.guideDraft.${batchId}`;

type KV = Pick<Storage, 'getItem' | 'setItem'>;

function safe<T>(fallback: T, f: () => T): T {
  try {
    return f();
  } catch {
    return fallback;
  }
}

export const quickNoticeDismissed = (s: KV) => safe(false, () => s.getItem(quickNoticeKey) === 'true');
export const dismissQuickNotice = (s: KV) => safe(undefined, () => s.setItem(quickNoticeKey, 'true'));

// Counts an ended session; every third one on this computer asks for feedback.
export function countEndedSession(s: KV): boolean {
  return safe(false, () => {
    const n = (Number.parseInt(s.getItem(feedbackCountKey) ?? '0', 10) || 0) + 1;
    s.setItem(feedbackCountKey, String(n));
    return n % 3 === 0;
  });
}

// Elapsed session seconds at which the current guide block began, per call.
export function blockAnchor(s: KV, callId: number): number | undefined {
  return safe(undefined, () => {
    const v = s.getItem(guideAnchorKey(callId));
    return v !== null && Number.isFinite(Number(v)) ? Number(v) : undefined;
  });
}
export const setBlockAnchor = (s: KV, callId: number, at: number) =>
  safe(undefined, () => s.setItem(guideAnchorKey(callId), String(at)));

// A guide edit not saved yet, per project: leaving the editor any way keeps it until
// it is saved or cancelled.
export function guideDraft<T>(s: KV, batchId: number): T | undefined {
  return safe(undefined, () => {
    const v = s.getItem(guideDraftKey(batchId));
    return v ? (JSON.parse(v) as T) : undefined;
  });
}
export const keepGuideDraft = (s: KV, batchId: number, draft: unknown) =>
  safe(undefined, () => s.setItem(guideDraftKey(batchId), JSON.stringify(draft)));
export const dropGuideDraft = (s: Pick<Storage, 'removeItem'>, batchId: number) => safe(undefined, () => s.removeItem(guideDraftKey(batchId)));
