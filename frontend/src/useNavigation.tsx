// React access to the app's one Navigator: the current screen and how to change it.
// A guard (the leave-recording dialog) may hold a move until the user decides.
import { createContext, useCallback, useContext, useSyncExternalStore, type ReactNode } from 'react';
import { Navigator, type ScreenState } from './navigation';

export type NavigationGuard = (next: ScreenState, go: () => void) => void;

const NavigationContext = createContext<Navigator | null>(null);
const GuardContext = createContext<NavigationGuard | null>(null);

export function NavigationProvider({ navigator, children }: { navigator: Navigator; children: ReactNode }) {
  return <NavigationContext.Provider value={navigator}>{children}</NavigationContext.Provider>;
}

export const NavigationGuardProvider = GuardContext.Provider;

export function useNavigator(): Navigator {
  const navigator = useContext(NavigationContext);
  if (!navigator) throw new Error('useNavigation outside NavigationProvider');
  return navigator;
}

export function useNavigation(): { screen: ScreenState; navigate: (next: ScreenState) => void } {
  const navigator = useNavigator();
  const guard = useContext(GuardContext);
  const screen = useSyncExternalStore(navigator.subscribe, navigator.current);
  const navigate = useCallback(
    (next: ScreenState) => (guard ? guard(next, () => navigator.navigate(next)) : navigator.navigate(next)),
    [guard, navigator],
  );
  return { screen, navigate };
}
