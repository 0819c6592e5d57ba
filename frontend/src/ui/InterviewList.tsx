// A list of interviews: each opens from its title, says what it is on a muted line
// and shows its sync state; `aside` and `action` add what one screen needs beside it.
import type { ReactNode } from 'react';
import { interviewTitle, type EndedCall } from '../lib/calls';
import { syncBadge } from '../lib/projects';
import { SyncBadge } from './SyncBadge';

export function InterviewList({ calls, pullStatus, label, rowTestId, onOpen, details, aside, action }: {
  calls: EndedCall[];
  pullStatus?: string;
  label?: string;
  rowTestId: string;
  onOpen(call: EndedCall): void;
  details(call: EndedCall): ReactNode;
  aside?(call: EndedCall): ReactNode;
  action?(call: EndedCall): ReactNode;
}) {
  return (
    <ul className="list" aria-label={label}>
      {calls.map((c) => (
        <li key={c.id} data-testid={rowTestId} data-call-id={c.id}>
          <div className="grow stack" style={{ gap: 0 }}>
            <button type="button" className="link item-title" onClick={() => onOpen(c)}>
              {interviewTitle(c)}
            </button>
            <span className="muted">{details(c)}</span>
          </div>
          {aside?.(c)}
          <SyncBadge badge={syncBadge(c, pullStatus)} title={c.syncError} />
          {action?.(c)}
        </li>
      ))}
    </ul>
  );
}
