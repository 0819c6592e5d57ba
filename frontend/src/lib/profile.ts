// The respondent profile the research worker writes on each interview.

export type Profile = Record<string, unknown>;

export function parseProfile(json: string | undefined): Profile {
  try {
    const p = JSON.parse(json || '{}');
    return p && typeof p === 'object' && !Array.isArray(p) ? (p as Profile) : {};
  } catch {
    return {};
  }
}

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

export function respondentName(profile: Profile): string {
  return text(profile.full_name) || [text(profile.name), text(profile.surname)].filter(Boolean).join(' ');
}

// Occupation, employer and country as one line, and how many fields the worker filled.
export function profileSummary(profile: Profile): { name: string; details: string; fields: number } {
  const details = [text(profile.occupation), text(profile.employer), text(profile.country)].filter(Boolean).join(' · ');
  const fields = Object.values(profile).filter((v) => v !== null && v !== '' && v !== undefined).length;
  return { name: respondentName(profile), details, fields };
}
