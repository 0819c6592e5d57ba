// Home: the projects with search, date filter and trash, starting a project or a
// quick recording, and the cloud sync of everything at once.
import { useQueryClient } from '@tanstack/react-query';
import { CloudUpload, Mic, Plus, RotateCcw, Trash2 } from 'lucide-react';
import { useMemo, useState } from 'react';
import { errorText, tracked } from '../../analytics';
import { call } from '../../bridge';
import { useBridgeEvent, useOp } from '../../bridge/react';
import {
  bulkSyncFailed,
  bulkSyncMessage,
  dateFilters,
  emptyListText,
  projectName,
  syncStatusLine,
  visibleProjects,
  type DateFilter,
  type LiveSyncPushResult,
  type LiveSyncStatus,
  type ResearchBatchSummary,
} from '../../lib/projects';
import { ConfirmDialog } from '../../ui/Dialogs';
import type { SessionClock } from '../../lib/calls';
import { timing } from '../../timing';
import { ErrorNote } from '../../ui/ErrorNote';
import { TranscriptSearch } from '../../ui/TranscriptSearch';
import { useNavigation } from '../../useNavigation';
import { InterruptedNotice } from './InterruptedNotice';
import { ProjectRow } from './ProjectRow';
import { createProject, useQuickRecording } from './useQuickRecording';

export const projectListKeys = ['ListResearchBatches', 'ListDeletedResearchBatches', 'GetLiveSyncStatus'];

export function HomeScreen() {
  const { navigate } = useNavigation();
  const queryClient = useQueryClient();
  const projects = useOp<ResearchBatchSummary[] | null>('ListResearchBatches');
  const trash = useOp<ResearchBatchSummary[] | null>('ListDeletedResearchBatches');
  const sync = useOp<LiveSyncStatus | null>('GetLiveSyncStatus');
  const recording = useOp<SessionClock | null>('GetSessionClock', [], { refetchInterval: timing.capturePollMs });
  const quick = useQuickRecording();
  const [search, setSearch] = useState('');
  const [period, setPeriod] = useState<DateFilter>('any');
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [deleting, setDeleting] = useState<ResearchBatchSummary[] | null>(null);
  const [note, setNote] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const reload = () => Promise.all(projectListKeys.map((op) => queryClient.invalidateQueries({ queryKey: [op] })));
  useBridgeEvent('livesync:pulled', () => void reload());

  const all = projects.data ?? [];
  const shown = useMemo(() => visibleProjects(all, search, period, Date.now()), [all, search, period]);
  const pullStatus = sync.data?.status;
  const unavailable = pullStatus === 'unavailable';

  const run = async (work: () => Promise<string | void>) => {
    setBusy(true);
    setError('');
    setNote('');
    try {
      const text = await work();
      if (text) setNote(text);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
      void reload();
    }
  };

  const startProject = () =>
    run(async () => {
      const p = await createProject('Untitled project');
      navigate({ name: 'batch-detail', batchId: p.id, researchBatchName: p.name });
    });

  const syncAll = async () => {
    setBusy(true);
    setError('');
    try {
      const r = await tracked('livesync.sync_all', {}, () => call<LiveSyncPushResult | null>('SyncAllUnsynced'));
      setNote(bulkSyncMessage(r));
    } catch {
      setNote(bulkSyncFailed);
    } finally {
      setBusy(false);
      void reload();
    }
  };

  const syncProject = (p: ResearchBatchSummary) =>
    run(async () => {
      await tracked('livesync.sync_project', { research_batch_id: p.id }, () => call('SyncResearchBatch', p.id));
      return `${projectName(p)} synced.`;
    });

  const deleteProjects = (list: ResearchBatchSummary[]) =>
    run(async () => {
      for (const p of list) {
        await tracked('batch.delete', { research_batch_id: p.id }, () => call('DeleteResearchBatch', p.id));
      }
      setSelected(new Set());
      setSelecting(false);
    });

  const restore = (p: ResearchBatchSummary) =>
    run(async () => {
      await tracked('batch.restore', { research_batch_id: p.id }, () => call('RestoreResearchBatch', p.id));
    });

  const toggle = (id: number, on: boolean) =>
    setSelected((s) => {
      const next = new Set(s);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });

  const deleteTitle =
    deleting?.length === 1 ? `Delete "${projectName(deleting[0])}"?` : `Delete ${deleting?.length ?? 0} projects?`;

  return (
    <div className="home">
      <div className="screen-head">
        <h1>Projects</h1>
        <button type="button" className="primary" onClick={startProject} disabled={busy || unavailable}>
          <Plus size={16} aria-hidden /> Start project
        </button>
        <button type="button" onClick={quick.start} disabled={quick.busy}>
          <Mic size={16} aria-hidden /> Quick recording
        </button>
        <button type="button" onClick={syncAll} disabled={busy}>
          <CloudUpload size={16} aria-hidden /> Sync all unsynced
        </button>
      </div>
      <p className="muted" data-testid="core-intro">
        Projects and interviews sync with Core, your Velmora workspace on the web. Sync all unsynced sends
        everything not there yet.
      </p>
      <InterruptedNotice />
      {unavailable && (
        <p className="notice">New projects need Velmora. Projects already on this computer stay available.</p>
      )}
      {note && (
        <p className="notice" role="status" data-testid="home-note">
          {note}
        </p>
      )}
      <ErrorNote message={error || quick.error || undefined} />

      <div className="panel">
        <TranscriptSearch />
      </div>

      <div className="panel">
        <div className="row" style={{ marginBottom: 'var(--space-3)' }}>
          <input
            type="search"
            placeholder="Search projects"
            aria-label="Search projects"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            style={{ flex: 1, minWidth: '10rem' }}
          />
          <select aria-label="Updated" value={period} onChange={(e) => setPeriod(e.target.value as DateFilter)}>
            {dateFilters.map((f) => (
              <option key={f.value} value={f.value}>
                {f.label}
              </option>
            ))}
          </select>
          <button type="button" aria-pressed={selecting} onClick={() => (setSelecting(!selecting), setSelected(new Set()))}>
            {selecting ? 'Cancel selection' : 'Select'}
          </button>
          {selecting && (
            <button
              type="button"
              className="danger"
              disabled={selected.size === 0}
              onClick={() => setDeleting(all.filter((p) => selected.has(p.id)))}
            >
              <Trash2 size={16} aria-hidden /> Delete selected
            </button>
          )}
        </div>
        {projects.isError ? (
          <div role="alert">
            <p>We could not load your projects.</p>
            <ErrorNote error={projects.error} onRetry={() => void projects.refetch()} />
          </div>
        ) : projects.isPending ? (
          <p className="notice">Loading projects…</p>
        ) : shown.length === 0 ? (
          <p className="notice" data-testid="empty-projects">
            {emptyListText(all.length, search, period)}
          </p>
        ) : (
          <ul className="list" aria-label="Projects">
            {shown.map((p) => (
              <ProjectRow
                key={p.id}
                project={p}
                recordingCallId={recording.data?.callId}
                pullStatus={pullStatus}
                selecting={selecting}
                selected={selected.has(p.id)}
                onSelect={(on) => toggle(p.id, on)}
                onOpen={() => navigate({ name: 'batch-detail', batchId: p.id, researchBatchName: p.name })}
                onSync={() => void syncProject(p)}
                onDelete={() => setDeleting([p])}
              />
            ))}
          </ul>
        )}
        <p className="muted" data-testid="sync-status-line">
          {sync.isError ? errorText(sync.error) : syncStatusLine(pullStatus)}
        </p>
      </div>

      {(trash.data?.length ?? 0) > 0 && (
        <details className="panel">
          <summary>Trash ({trash.data?.length})</summary>
          <ul className="list" aria-label="Trash">
            {trash.data?.map((p) => (
              <li key={p.id}>
                <span className="grow">{projectName(p)}</span>
                <span className="badge">Trash</span>
                <button type="button" className="small" onClick={() => void restore(p)}>
                  <RotateCcw size={14} aria-hidden /> Restore
                </button>
              </li>
            ))}
          </ul>
        </details>
      )}

      <ConfirmDialog
        open={deleting !== null}
        onOpenChange={(open) => !open && setDeleting(null)}
        title={deleteTitle}
        description={deleting?.length === 1 ? 'Its interviews and recordings stay under Interviews.' : 'Their interviews and recordings stay under Interviews.'}
        cancelLabel={deleting?.length === 1 ? 'Keep project' : 'Keep projects'}
        confirmLabel={deleting?.length === 1 ? 'Delete project' : 'Delete projects'}
        danger
        onConfirm={() => {
          const list = deleting ?? [];
          setDeleting(null);
          void deleteProjects(list);
        }}
      />
      {quick.notice}
    </div>
  );
}
