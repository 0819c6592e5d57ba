// One project: its name, goal, guide and interviews, and starting the next one.
import * as Menu from '@radix-ui/react-dropdown-menu';
import { useQueryClient } from '@tanstack/react-query';
import { ExternalLink, MoreHorizontal, Play, Radio, RotateCcw } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useAccount } from '../../AccountGate';
import { tracked } from '../../analytics';
import { call } from '../../bridge';
import { useOp } from '../../bridge/react';
import { useCaptureActive } from '../../LeaveRecordingGuard';
import type { EndedCall } from '../../lib/calls';
import { projectBadge, untitled, type LiveSyncStatus, type ResearchBatchDetail } from '../../lib/projects';
import { timing } from '../../timing';
import { ActionOutcome, useActionOutcome } from '../../ui/ActionOutcome';
import { ConfirmDialog } from '../../ui/Dialogs';
import { ErrorNote } from '../../ui/ErrorNote';
import { SyncBadge } from '../../ui/SyncBadge';
import { syncInterview } from '../../ui/useCallActions';
import { useNavigation } from '../../useNavigation';
import { GoalPanel } from './GoalPanel';
import { GuidePanel, saveGuideDraft, unsavedGuideDraft } from './GuidePanel';
import { SessionsPanel } from './SessionsPanel';

export function ProjectScreen({ batchId }: { batchId: number }) {
  const { navigate } = useNavigation();
  const queryClient = useQueryClient();
  const account = useAccount();
  const captureActive = useCaptureActive();
  const project = useOp<ResearchBatchDetail | null>('GetResearchBatch', [batchId], { refetchInterval: timing.projectPollMs });
  const sync = useOp<LiveSyncStatus | null>('GetLiveSyncStatus');
  const [name, setName] = useState('');
  const outcome = useActionOutcome();
  const [confirmNewCall, setConfirmNewCall] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [confirmGuide, setConfirmGuide] = useState(false);
  const p = project.data;

  const storedName = p?.name && p.name !== untitled ? p.name : '';
  useEffect(() => setName(storedName), [storedName]);

  const act = (work: () => Promise<unknown>, done = '') =>
    outcome.run(work, () => done).finally(() => void queryClient.invalidateQueries({ queryKey: ['GetResearchBatch', batchId] }));

  const rename = () => {
    const next = name.trim();
    if (!next || next === p?.name) return;
    void act(() =>
      tracked('batch.rename', { research_batch_id: batchId, name_length: next.length }, () =>
        call('UpdateResearchBatchName', batchId, next),
      ).catch((err) => {
        // The field shows what is stored, not a name that did not save.
        setName(storedName);
        throw err;
      }),
    );
  };

  const setGoal = (goal: number) =>
    act(() =>
      tracked('batch.goal_updated', { research_batch_id: batchId, interview_goal: goal }, () =>
        call('UpdateResearchBatchGoal', batchId, goal),
      ),
    );

  const syncProject = () =>
    act(() => tracked('livesync.sync_project', { research_batch_id: batchId }, () => call('SyncResearchBatch', batchId)), 'Project synced.');

  const syncOne = (c: EndedCall) => act(() => syncInterview(c.id), 'Interview synced.');

  const remove = () =>
    act(async () => {
      await tracked('batch.delete', { research_batch_id: batchId }, () => call('DeleteResearchBatch', batchId));
      navigate({ name: 'menu' });
    });

  const restore = () => act(() => tracked('batch.restore', { research_batch_id: batchId }, () => call('RestoreResearchBatch', batchId)));

  if (project.isError) {
    return (
      <>
        <div className="screen-head">
          <h1>Project</h1>
        </div>
        <ErrorNote error={project.error} onRetry={() => void project.refetch()} />
      </>
    );
  }
  if (!p) return <p className="notice">Loading project…</p>;

  const liveHere = p.activeCallId != null && p.activeCallId > 0 && captureActive;
  const setup = (forceNew: boolean) => navigate({ name: 'call-setup', batchId, forceNew, researchBatchName: p.name });
  // The interview takes the guide as saved, so an edit in progress is asked about first.
  const start = () => (unsavedGuideDraft(batchId) ? setConfirmGuide(true) : setup(false));
  const saveGuideAndStart = () =>
    void act(async () => {
      const draft = unsavedGuideDraft(batchId);
      if (draft) await saveGuideDraft(queryClient, batchId, draft);
      setup(false);
    });
  const webUrl = account.webUrl?.replace(/\/$/, '');

  return (
    <div className="project">
      <div className="screen-head">
        <h1>
          <input
            className="title-input"
            aria-label="Project name"
            placeholder={untitled}
            value={name}
            onChange={(e) => setName(e.target.value)}
            onBlur={rename}
            onKeyDown={(e) => e.key === 'Enter' && (e.currentTarget as HTMLInputElement).blur()}
          />
        </h1>
        <SyncBadge badge={projectBadge(p, p.calls, sync.data?.status)} title={p.syncError} />
        <Menu.Root modal={false}>
          <Menu.Trigger asChild>
            <button type="button" className="icon" aria-label="Project actions">
              <MoreHorizontal size={16} aria-hidden />
            </button>
          </Menu.Trigger>
          <Menu.Portal>
            <Menu.Content className="menu" align="end">
              <Menu.Item className="menu-item" onSelect={() => void syncProject()}>
                Sync project
              </Menu.Item>
              <Menu.Item className="menu-item" disabled={liveHere} onSelect={() => setConfirmDelete(true)}>
                {liveHere ? 'End recording to delete' : 'Delete project'}
              </Menu.Item>
            </Menu.Content>
          </Menu.Portal>
        </Menu.Root>
      </div>
      {p.deletedAt && (
        <div className="warning-note row">
          This project is in the trash.
          <button type="button" className="small" onClick={() => void restore()}>
            <RotateCcw size={14} aria-hidden /> Restore
          </button>
        </div>
      )}
      <ActionOutcome note={outcome.note} error={outcome.error} />

      <div className="grid-2">
        <div>
          <GoalPanel goal={p.interviewGoal} completed={p.calls?.length ?? 0} onSave={setGoal} />
          <SessionsPanel
            calls={p.calls ?? []}
            pullStatus={sync.data?.status}
            onOpen={(c) => navigate({ name: 'history-detail', callId: c.id, returnToBatchId: batchId })}
            onSync={(c) => void syncOne(c)}
          />
        </div>
        <GuidePanel batchId={batchId} linked={!!p.coreFolderId?.trim()} />
      </div>

      <div className="panel row action-bar" data-testid="project-footer">
        {liveHere ? (
          <>
            <button
              type="button"
              className="primary"
              onClick={() => navigate({ name: 'session', batchId, callId: p.activeCallId ?? undefined })}
            >
              <Radio size={16} aria-hidden /> Return to live session
            </button>
            <button type="button" onClick={() => setConfirmNewCall(true)}>
              New call
            </button>
          </>
        ) : (
          <button type="button" className="primary" onClick={start}>
            <Play size={16} aria-hidden /> {(p.calls?.length ?? 0) > 0 ? 'Start another interview' : 'Start interview'}
          </button>
        )}
      </div>

      {webUrl && (
        <div className="panel">
          <h2>What's next?</h2>
          <div className="row">
            <a href={webUrl} target="_blank" rel="noopener noreferrer">
              <ExternalLink size={14} aria-hidden /> Open Velmora on the web
            </a>
            <a href={`${webUrl}/mcp`} target="_blank" rel="noopener noreferrer">
              <ExternalLink size={14} aria-hidden /> Use your interviews in AI assistants
            </a>
          </div>
        </div>
      )}

      <ConfirmDialog
        open={confirmNewCall}
        onOpenChange={setConfirmNewCall}
        title="Start a new call?"
        description="The current live session will end and its transcript will be saved."
        cancelLabel="Keep the live session"
        confirmLabel="End it and start new"
        onConfirm={() => setup(true)}
      />
      <ConfirmDialog
        open={confirmGuide}
        onOpenChange={setConfirmGuide}
        title="Save changes to the guide?"
        description="You have edited the guide without saving. The interview uses the guide as saved."
        cancelLabel="Keep editing"
        confirmLabel="Save and start"
        onConfirm={saveGuideAndStart}
      />
      <ConfirmDialog
        open={confirmDelete}
        onOpenChange={setConfirmDelete}
        title={`Delete "${p.name || untitled}"?`}
        description="Its interviews and recordings stay under Interviews."
        cancelLabel="Keep project"
        confirmLabel="Delete project"
        danger
        onConfirm={() => void remove()}
      />
    </div>
  );
}
