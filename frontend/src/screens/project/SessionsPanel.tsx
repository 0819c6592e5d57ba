// The project's interviews: respondent, duration, sync, and the time budget left.
import { Clock } from 'lucide-react';
import { canUpload, type EndedCall } from '../../lib/calls';
import { parseProfile, profileSummary } from '../../lib/profile';
import { syncBadge } from '../../lib/projects';
import { formatClock, secondsBetween, timeBudget } from '../../lib/time';
import { SyncBadge } from '../../ui/SyncBadge';

export function SessionsPanel({ calls, pullStatus, onOpen, onSync }: {
  calls: EndedCall[];
  pullStatus?: string;
  onOpen(call: EndedCall): void;
  onSync(call: EndedCall): void;
}) {
  const durations = calls.map((c) => secondsBetween(c.startedAt, c.endedAt));
  const budget = timeBudget(durations);
  return (
    <div className="panel" data-testid="sessions-panel">
      <div className="row">
        <h2 style={{ flex: 1 }}>Sessions</h2>
        <span className={`budget-${budget.tone}`} data-testid="time-budget">
          <Clock size={14} aria-hidden /> {budget.text}
        </span>
      </div>
      {calls.length === 0 ? (
        <p className="notice">No interviews yet.</p>
      ) : (
        <ul className="list">
          {calls.map((c, i) => {
            const profile = profileSummary(parseProfile(c.profileJson));
            return (
              <li key={c.id} data-testid="session-row">
                <div className="grow stack" style={{ gap: 0 }}>
                  <button type="button" className="link item-title" onClick={() => onOpen(c)}>
                    {profile.name || c.name || `Interview ${c.id}`}
                  </button>
                  <span className="muted">
                    {[profile.details, profile.fields > 0 && `${profile.fields} profile fields`].filter(Boolean).join(' · ')}
                  </span>
                </div>
                <span className="muted">{formatClock(durations[i])}</span>
                <SyncBadge badge={syncBadge(c, pullStatus)} title={c.syncError} />
                {canUpload(c) && (
                  <button type="button" className="small" onClick={() => onSync(c)}>
                    Sync interview
                  </button>
                )}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
