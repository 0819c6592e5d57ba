// The interview language and the speech settings chosen with it, kept in step:
// Russian takes the pro model, and another model takes the language back to English.
import { useState } from 'react';
import { chooseLanguage, chooseModel, type AppSettings } from '../../lib/speech';

export function useLanguageChoice(initial: string, settings: AppSettings | null, setSettings: (s: AppSettings) => void) {
  const [language, setLanguage] = useState(initial);
  const apply = (next: { settings: AppSettings; language: string }) => {
    setLanguage(next.language);
    setSettings(next.settings);
  };
  return {
    language,
    chooseLanguage: (code: string) => settings && apply(chooseLanguage(settings, code)),
    chooseModel: (model: string) => settings && apply(chooseModel(settings, language, model)),
  };
}
