// The interview language as a row of toggle buttons.
import { languages } from '../../lib/speech';

export function LanguageButtons({ value, onChange }: { value: string; onChange(code: string): void }) {
  return (
    <div className="row" role="group" aria-label="Interview language">
      {languages.map((l) => (
        <button key={l.code} type="button" className="small" aria-pressed={value === l.code} onClick={() => onChange(l.code)}>
          {l.label}
        </button>
      ))}
    </div>
  );
}
