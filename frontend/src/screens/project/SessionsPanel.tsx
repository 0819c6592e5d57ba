// The project's interviews: respondent, duration, sync, and the time budget left.
import { Clock } from 'lucide-react';
import { canUpload, interviewSeconds, interviewWhen, type EndedCall } from '../../lib/calls';
import { parseProfile, profileSummary } from '../../lib/profile';
import { timeBudget } from '../../lib/time';
import { InterviewList } from '../../ui/InterviewList';

export function SessionsPanel({ calls, pullStatus, onOpen, onSync }: {
  calls: EndedCall[];
  pullStatus?: string;
  onOpen(call: EndedCall): void;
  onSync(call: EndedCall): void;
}) {
  const durations = calls.map(interviewSeconds);
  const budget = timeBudget(durations);
  return (
    <div className="panel" data-testid="sessions-panel">
      <div className="row">
        <h2 style={{ flex: 1 }}>Interviews</h2>
        <span
          className={`budget-${budget.tone}`}
          data-testid="time-budget"
          title="A project holds 10 hours of interviews; each recorded interview uses part of it."
        >
          <Clock size={14} aria-hidden /> Interview time: {budget.text}
        </span>
      </div>
      {calls.length === 0 ? (
        <p className="notice">No interviews yet.</p>
      ) : (
        <InterviewList
          calls={calls}
          pullStatus={pullStatus}
          rowTestId="session-row"
          onOpen={onOpen}
          details={(c) => {
            const profile = profileSummary(parseProfile(c.profileJson));
            return [interviewWhen(c), profile.details, profile.fields > 0 && `${profile.fields} profile fields`]
              .filter(Boolean)
              .join(' · ');
          }}
          action={(c) =>
            canUpload(c) && (
              <button type="button" className="small" onClick={() => onSync(c)}>
                Sync interview
              </button>
            )
          }
        />
      )}
    </div>
  );
}
