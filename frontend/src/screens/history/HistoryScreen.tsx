// Past interviews, newest first, with their sync state, and search in what was said.
import { useOp } from '../../bridge/react';
import { interviewWhen, type EndedCall } from '../../lib/calls';
import type { LiveSyncStatus } from '../../lib/projects';
import { parseStoreTime } from '../../lib/time';
import { ErrorNote } from '../../ui/ErrorNote';
import { InterviewList } from '../../ui/InterviewList';
import { TranscriptSearch } from '../../ui/TranscriptSearch';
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
        <TranscriptSearch />
      </div>
      <div className="panel">
        {calls.isError ? (
          <ErrorNote error={calls.error} onRetry={() => void calls.refetch()} />
        ) : calls.isPending ? (
          <p className="notice">Loading interviews…</p>
        ) : list.length === 0 ? (
          <p className="notice">No interviews yet.</p>
        ) : (
          <InterviewList
            calls={list}
            pullStatus={sync.data?.status}
            label="Interviews"
            rowTestId="interview-row"
            onOpen={(c) => navigate({ name: 'history-detail', callId: c.id })}
            details={(c) => (
              <>
                {interviewWhen(c)}
                {c.recordingOnly && ' · recording only'}
                {c.remoteOnly && ' · on the web only'}
              </>
            )}
          />
        )}
      </div>
    </div>
  );
}
