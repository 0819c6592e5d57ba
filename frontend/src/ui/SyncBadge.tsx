// The sync state of a project or interview as a small coloured badge, shown only
// when there is something to look at.
import { CloudAlert, CloudOff, Clock, Trash2 } from 'lucide-react';
import type { SyncBadge as Badge } from '../lib/projects';

const icons = { Unsynced: CloudOff, Stale: Clock, Error: CloudAlert, Trash: Trash2 };

export function SyncBadge({ badge, title }: { badge: Badge | undefined; title?: string }) {
  if (!badge) return null;
  const Icon = icons[badge];
  return (
    <span className={`badge badge-${badge.toLowerCase()}`} title={title} data-testid="sync-badge">
      <Icon size={12} aria-hidden />
      {badge}
    </span>
  );
}
