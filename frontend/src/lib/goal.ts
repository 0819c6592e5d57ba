// The project's interview goal: input rule and progress texts.

export const goalLimit = 10000;
export const goalInputError = 'Enter a whole number between 1 and 10,000.';

export function parseGoal(input: string): number | undefined {
  const t = input.trim();
  if (!/^\d+$/.test(t)) return undefined;
  const n = Number(t);
  return n >= 1 && n <= goalLimit ? n : undefined;
}

export function goalProgress(completed: number, goal: number): { percent: number; label: string; message: string } {
  const percent = goal > 0 ? Math.min(100, Math.round((completed / goal) * 100)) : 0;
  const left = goal - completed;
  const message =
    left <= 0
      ? 'Goal reached. You can keep collecting interviews.'
      : `${left} ${left === 1 ? 'interview' : 'interviews'} left to reach your goal.`;
  return { percent, label: `${completed} / ${goal}`, message };
}
