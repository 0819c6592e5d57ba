// Moments marked in a call, as the mark operations return them.
export interface CallMark {
  id: number;
  callId: number;
  offsetMs: number;
  note: string;
  createdAt: string;
}

