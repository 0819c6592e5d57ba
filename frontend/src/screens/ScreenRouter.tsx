// Shows the current screen under the bar of top-level screens and the account.
import type { ReactNode } from 'react';
import type { ScreenName, ScreenState } from '../navigation';
import { useLiveSessionLanding } from '../useLiveSessionLanding';
import { useNavigation } from '../useNavigation';
import { AccountBar } from './AccountBar';
import { HistoryScreen } from './history/HistoryScreen';
import { HomeScreen } from './home/HomeScreen';
import { InterviewScreen } from './interview/InterviewScreen';
import { PrepareScreen } from './prepare/PrepareScreen';
import { ProjectScreen } from './project/ProjectScreen';
import { SessionScreen } from './session/SessionScreen';
import { SettingsScreen } from './settings/SettingsScreen';

const screens: Record<ScreenName, (s: ScreenState) => ReactNode> = {
  menu: () => <HomeScreen />,
  'batch-detail': (s) => <ProjectScreen key={s.batchId} batchId={s.batchId ?? 0} />,
  'call-setup': (s) => <PrepareScreen key={`${s.batchId}-${s.forceNew}`} screen={s} />,
  session: (s) => <SessionScreen key={`${s.batchId}-${s.callId}`} screen={s} />,
  history: () => <HistoryScreen />,
  'history-detail': (s) => <InterviewScreen key={`${s.callId}-${s.atMs}`} callId={s.callId ?? 0} atMs={s.atMs} />,
  settings: () => <SettingsScreen />,
};

// Screens reachable from the top bar; the others open from within a screen.
const topLevel: { name: ScreenName; label: string }[] = [
  { name: 'menu', label: 'Home' },
  { name: 'history', label: 'Interviews' },
  { name: 'settings', label: 'Settings' },
];

export function ScreenRouter() {
  const { screen, navigate } = useNavigation();
  useLiveSessionLanding();
  return (
    <>
      <div className="screen-bar row">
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
        <AccountBar />
      </div>
      <section className="screen" data-screen={screen.name}>
        {screens[screen.name](screen)}
      </section>
    </>
  );
}
