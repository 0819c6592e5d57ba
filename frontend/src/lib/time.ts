// Times as the store writes them and as the screens show them.

// Store times are UTC: "2026-03-01T10:00:00.000Z", or SQLite's "2026-03-01 10:00:00"
// without a zone. Returns milliseconds since the epoch, or undefined when unreadable.
export function parseStoreTime(text: string | undefined | null): number | undefined {
  const t = (text ?? '').trim();
  if (!t) return undefined;
  let iso = t.includes('T') ? t : t.replace(' ', 'T');
  if (!/(Z|[+-]\d\d:?\d\d)$/i.test(iso)) iso += 'Z';
  const ms = Date.parse(iso);
  return Number.isNaN(ms) ? undefined : ms;
}

// Seconds between two store times, 0 when either is missing or they run backwards.
export function secondsBetween(start: string | undefined, end: string | undefined): number {
  const a = parseStoreTime(start);
  const b = parseStoreTime(end);
  if (a === undefined || b === undefined || b < a) return 0;
  return Math.floor((b - a) / 1000);
}

// A running clock: "04:07", "1:02:03" from an hour on.
export function formatClock(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const two = (n: number) => String(n).padStart(2, '0');
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${two(m)}:${two(s % 60)}`;
}

// How long an interview lasted, with its units so it never reads as a time of day:
// "45 s", "2 min 12 s" below ten minutes, "34 min", "1 h 5 min".
export function formatDuration(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h > 0) return m > 0 ? `${h} h ${m} min` : `${h} h`;
  if (m >= 10) return `${m} min`;
  if (m > 0) return s % 60 > 0 ? `${m} min ${s % 60} s` : `${m} min`;
  return `${s} s`;
}

// Whole minutes as "45m" below an hour, else "2h 5m".
export function formatHoursMinutes(minutes: number): string {
  const m = Math.max(0, Math.floor(minutes));
  return m < 60 ? `${m}m` : `${Math.floor(m / 60)}h ${m % 60}m`;
}

export function formatDate(text: string | undefined): string {
  const ms = parseStoreTime(text);
  if (ms === undefined) return '';
  return new Date(ms).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

// Each project has ten hours of interviews; the remainder turns warning below an
// hour and critical below twenty minutes.
export const budgetMinutes = 600;
export type BudgetTone = 'ok' | 'warning' | 'critical';

export function timeBudget(durationsSeconds: number[]): { text: string; tone: BudgetTone; remainingMinutes: number } {
  const usedMinutes = Math.floor(durationsSeconds.reduce((sum, s) => sum + Math.max(0, s), 0) / 60);
  const remainingMinutes = Math.max(0, budgetMinutes - usedMinutes);
  const tone: BudgetTone = remainingMinutes < 20 ? 'critical' : remainingMinutes < 60 ? 'warning' : 'ok';
  return {
    text: `${formatHoursMinutes(remainingMinutes)} left of ${formatHoursMinutes(budgetMinutes)}`,
    tone,
    remainingMinutes,
  };
}
