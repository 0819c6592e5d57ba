// One project on Home: name, interviews and last update, sync badge, Live marker (or
// Interrupted, when its active call is one a crash left that nothing records now),
// and its menu (sync, delete) or its selection box.
import * as Checkbox from '@radix-ui/react-checkbox';
import * as Menu from '@radix-ui/react-dropdown-menu';
import { Check, CirclePause, MoreHorizontal, Radio } from 'lucide-react';
import { projectBadge, projectName, type ResearchBatchSummary } from '../../lib/projects';
import { formatDate } from '../../lib/time';
import { SyncBadge } from '../../ui/SyncBadge';

interface Props {
  project: ResearchBatchSummary;
  // The call a session of the app records now: 0 for none, undefined while unknown.
  recordingCallId?: number;
  pullStatus?: string;
  selecting: boolean;
  selected: boolean;
  onSelect(selected: boolean): void;
  onOpen(): void;
  onSync(): void;
  onDelete(): void;
}

export function ProjectRow({ project: p, recordingCallId, pullStatus, selecting, selected, onSelect, onOpen, onSync, onDelete }: Props) {
  const live = p.activeCallId != null && p.activeCallId > 0;
  const interrupted = live && recordingCallId !== undefined && recordingCallId !== p.activeCallId;
  const count = p.sessionsCount ?? 0;
  return (
    <li data-testid="project-row" data-project-id={p.id}>
      {selecting && (
        <Checkbox.Root
          className="checkbox"
          checked={selected}
          disabled={live}
          onCheckedChange={(v) => onSelect(v === true)}
          aria-label={`Select ${projectName(p)}`}
        >
          <Checkbox.Indicator>
            <Check size={12} aria-hidden />
          </Checkbox.Indicator>
        </Checkbox.Root>
      )}
      <div className="grow stack" style={{ gap: 0 }}>
        <button type="button" className="link item-title" onClick={onOpen}>
          {projectName(p)}
        </button>
        <span className="muted">
          {count} {count === 1 ? 'interview' : 'interviews'}
          {p.updatedAt && ` · updated ${formatDate(p.updatedAt)}`}
        </span>
      </div>
      {interrupted ? (
        <span className="badge badge-interrupted" title="The app stopped during this interview. Finish it or continue it.">
          <CirclePause size={12} aria-hidden /> Interrupted
        </span>
      ) : (
        live && (
          <span className="badge badge-live">
            <Radio size={12} aria-hidden /> Live
          </span>
        )
      )}
      <SyncBadge badge={projectBadge(p, undefined, pullStatus)} title={p.syncError} />
      {!selecting && (
        <Menu.Root modal={false}>
          <Menu.Trigger asChild>
            <button type="button" className="icon ghost" aria-label={`Actions for ${projectName(p)}`}>
              <MoreHorizontal size={16} aria-hidden />
            </button>
          </Menu.Trigger>
          <Menu.Portal>
            <Menu.Content className="menu" align="end">
              <Menu.Item className="menu-item" onSelect={onSync}>
                Sync project
              </Menu.Item>
              <Menu.Item className="menu-item" disabled={live} onSelect={onDelete}>
                {interrupted ? 'Finish the interview to delete' : live ? 'End recording to delete' : 'Delete project'}
              </Menu.Item>
            </Menu.Content>
          </Menu.Portal>
        </Menu.Root>
      )}
    </li>
  );
}
