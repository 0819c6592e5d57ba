// Moments marked in a call, as the mark operations return them.
export interface CallMark {
  id: number;
  callId: number;
  offsetMs: number;
  note: string;
  createdAt: string;
}


// Rows for the marks' chips on the seek bar. Each chip is centred over its moment and
// goes to the first row where it keeps clear of the chips already there, so marks a
// second apart are all reachable. Answers the row of each mark, in the given order.
export function markRows(offsetsMs: readonly number[], durationMs: number, widthPx: number, chipPx: number, gapPx = 2): number[] {
  const rows: number[] = new Array(offsetsMs.length).fill(0);
  const rowEnds: number[] = []; // right edge of the last chip in each row
  const order = offsetsMs.map((_, i) => i).sort((a, b) => offsetsMs[a] - offsetsMs[b]);
  for (const i of order) {
    const left = markFraction(offsetsMs[i], durationMs) * widthPx - chipPx / 2;
    let row = rowEnds.findIndex((end) => end + gapPx <= left);
    if (row < 0) row = rowEnds.push(0) - 1;
    rowEnds[row] = left + chipPx;
    rows[i] = row;
  }
  return rows;
}

// Where a moment sits along the recording, from 0 to 1.
export const markFraction = (offsetMs: number, durationMs: number) =>
  durationMs > 0 ? Math.min(1, Math.max(0, offsetMs / durationMs)) : 0;
