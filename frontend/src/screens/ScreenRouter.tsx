// Shows the current screen. Each screen is a frame with its title for now; the
// screens' contents are filled in one by one.
import type { ScreenName, ScreenState } from '../navigation';
import { useNavigation } from '../useNavigation';

const titles: Record<ScreenName, (s: ScreenState) => string> = {
  menu: () => 'Home',
  'batch-detail': (s) => s.researchBatchName || 'Project',
  'call-setup': (s) => (s.simpleMode ? 'Quick recording' : 'Prepare interview'),
  session: (s) => (s.simpleMode ? 'Recording' : 'Live session'),
  history: () => 'Interviews',
  'history-detail': () => 'Interview',
  settings: () => 'Settings',
};

// Screens reachable from the top bar; the others open from within a screen.
const topLevel: { name: ScreenName; label: string }[] = [
  { name: 'menu', label: 'Home' },
  { name: 'history', label: 'Interviews' },
  { name: 'settings', label: 'Settings' },
];

export function ScreenRouter() {
  const { screen, navigate } = useNavigation();
  return (
    <>
      <nav className="screen-nav" aria-label="Screens">
        {topLevel.map(({ name, label }) => (
          <button
            key={name}
            type="button"
            aria-current={screen.name === name ? 'page' : undefined}
            onClick={() => navigate({ name })}
          >
            {label}
          </button>
        ))}
      </nav>
      <section className="screen" data-screen={screen.name}>
        <h1>{titles[screen.name](screen)}</h1>
      </section>
    </>
  );
}
