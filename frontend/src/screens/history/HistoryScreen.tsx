// Past interviews, newest first, with their sync state.
import { useOp } from '../../bridge/react';
import type { EndedCall } from '../../lib/calls';
import { parseProfile, respondentName } from '../../lib/profile';
import { syncBadge, type LiveSyncStatus } from '../../lib/projects';
import { formatClock, formatDate, parseStoreTime, secondsBetween } from '../../lib/time';
import { ErrorNote } from '../../ui/ErrorNote';
import { SyncBadge } from '../../ui/SyncBadge';
import { useNavigation } from '../../useNavigation';

export function HistoryScreen() {
  const { navigate } = useNavigation();
  const calls = useOp<EndedCall[] | null>('ListEndedCalls');
  const sync = useOp<LiveSyncStatus | null>('GetLiveSyncStatus');
  const list = [...(calls.data ?? [])].sort((a, b) => (parseStoreTime(b.startedAt) ?? 0) - (parseStoreTime(a.startedAt) ?? 0));

  return (
    <div>
      <div className="screen-head">
        <h1>Interviews</h1>
      </div>
      <div className="panel">
        {calls.isError ? (
          <ErrorNote error={calls.error} onRetry={() => void calls.refetch()} />
        ) : calls.isPending ? (
          <p className="notice">Loading interviews…</p>
        ) : list.length === 0 ? (
          <p className="notice">No interviews yet.</p>
        ) : (
          <ul className="list" aria-label="Interviews">
            {list.map((c) => (
              <li key={c.id} data-testid="interview-row" data-call-id={c.id}>
                <div className="grow stack" style={{ gap: 0 }}>
                  <button type="button" className="link item-title" onClick={() => navigate({ name: 'history-detail', callId: c.id })}>
                    {respondentName(parseProfile(c.profileJson)) || c.name || `Interview ${c.id}`}
                  </button>
                  <span className="muted">
                    {formatDate(c.startedAt)} · {formatClock(secondsBetween(c.startedAt, c.endedAt))}
                    {c.recordingOnly && ' · recording only'}
                    {c.remoteOnly && ' · in Core'}
                  </span>
                </div>
                <SyncBadge badge={syncBadge(c, sync.data?.status)} title={c.syncError} />
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
