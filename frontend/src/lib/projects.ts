// Home's project list: records, order, filters and sync badges.
import type { EndedCall } from './calls';
import type { CoreQuestion } from './questions';
import { parseStoreTime } from './time';

// What the project list and the project screen both get for a project.
interface ResearchBatchRecord {
  id: number;
  name: string;
  interviewGoal: number;
  activeCallId: number | null;
  createdAt: string;
  updatedAt: string;
  coreFolderId?: string;
  deletedAt?: string;
  syncState: string;
  syncError?: string;
  questionPackVersion: number;
}

export interface ResearchBatchSummary extends ResearchBatchRecord {
  hypothesesCount: number;
  sessionsCount: number;
  // Ended interviews of the project not yet in sync with Core.
  unsyncedInterviews?: number;
}

export interface ResearchBatchDetail extends ResearchBatchRecord {
  calls: EndedCall[];
  questions?: CoreQuestion[];
}

export interface LiveSyncStatus {
  status?: string;
  lastSuccessAt?: string;
  lastAttemptAt?: string;
  interviewOffset?: number;
  interviewTotal?: number;
  lastError?: string;
}

export type DateFilter = 'any' | '7d' | '30d';
export const dateFilters: { value: DateFilter; label: string }[] = [
  { value: 'any', label: 'Any time' },
  { value: '7d', label: 'Last 7 days' },
  { value: '30d', label: 'Last 30 days' },
];

const day = 24 * 3600 * 1000;

export function visibleProjects(
  projects: ResearchBatchSummary[],
  search: string,
  filter: DateFilter,
  now: number,
): ResearchBatchSummary[] {
  const needle = search.trim().toLowerCase();
  const since = filter === '7d' ? now - 7 * day : filter === '30d' ? now - 30 * day : undefined;
  return projects
    .filter((p) => !needle || projectName(p).toLowerCase().includes(needle))
    .filter((p) => {
      if (since === undefined) return true;
      const updated = parseStoreTime(p.updatedAt);
      return updated === undefined || updated >= since;
    })
    .sort((a, b) => (parseStoreTime(b.updatedAt) ?? 0) - (parseStoreTime(a.updatedAt) ?? 0));
}

// Why the list is empty, in the order the user would look for the cause.
export function emptyListText(all: number, search: string, filter: DateFilter): string {
  if (all === 0) return 'No projects yet. Start one above to begin your research.';
  if (search.trim()) return 'No projects match that search.';
  if (filter !== 'any') return 'No projects were updated in this period.';
  return '';
}

export const untitled = 'Untitled project';
export const projectName = (p: { name?: string }) => p.name?.trim() || untitled;

export type SyncBadge = 'Unsynced' | 'Stale' | 'Error' | 'Trash';

// A badge only where the user has something to look at: a copy that is in sync says
// nothing, so the rows that do speak stand out.
export function syncBadge(
  item: { syncState?: string; deletedAt?: string; trashed?: boolean },
  pullStatus?: string,
): SyncBadge | undefined {
  if (item.deletedAt || item.trashed) return 'Trash';
  if (item.syncState === 'error') return 'Error';
  if (item.syncState !== 'synced') return 'Unsynced';
  return pullStatus === 'stale' ? 'Stale' : undefined;
}

// A project answers for its interviews too: it is never quietly in sync over an
// interview that is not, and an interview that failed to sync shows as its error.
export function projectBadge(
  project: { syncState?: string; deletedAt?: string; unsyncedInterviews?: number },
  calls: { syncState?: string; trashed?: boolean; remoteOnly?: boolean }[] | undefined,
  pullStatus?: string,
): SyncBadge | undefined {
  const own = syncBadge(project, pullStatus);
  if (own === 'Trash' || own === 'Error') return own;
  const waiting = (calls ?? []).filter((c) => !c.remoteOnly && syncBadge(c) !== undefined);
  if (waiting.some((c) => c.syncState === 'error')) return 'Error';
  if (waiting.length > 0 || (project.unsyncedInterviews ?? 0) > 0) return 'Unsynced';
  return own;
}

// The line under the list that tells how the cloud pull is doing.
export function syncStatusLine(status: string | undefined): string {
  switch (status) {
    case 'syncing':
      return 'Core sync: syncing';
    case 'offline':
      return 'Core sync: offline';
    case 'stale':
      return 'Core sync: last copy';
    case 'error':
      return "Core sync couldn't refresh. Local projects are still here.";
    default:
      return '';
  }
}

export interface LiveSyncPushResult {
  uploaded?: number;
  failed?: number;
  lastError?: string;
}

export function bulkSyncMessage(result: LiveSyncPushResult | null): string {
  const failed = result?.failed ?? 0;
  if (failed > 0) return result?.lastError?.trim() || 'Some items could not sync. Local recordings were kept.';
  const n = result?.uploaded ?? 0;
  return `Synced ${n} ${n === 1 ? 'item' : 'items'}.`;
}
export const bulkSyncFailed = 'Sync failed. Local recordings were kept.';
