// React access to the app's one Navigator: the current screen and how to change it.
import { createContext, useContext, useSyncExternalStore, type ReactNode } from 'react';
import { Navigator, type ScreenState } from './navigation';

const NavigationContext = createContext<Navigator | null>(null);

export function NavigationProvider({ navigator, children }: { navigator: Navigator; children: ReactNode }) {
  return <NavigationContext.Provider value={navigator}>{children}</NavigationContext.Provider>;
}

export function useNavigation(): { screen: ScreenState; navigate: (next: ScreenState) => void } {
  const navigator = useContext(NavigationContext);
  if (!navigator) throw new Error('useNavigation outside NavigationProvider');
  const screen = useSyncExternalStore(navigator.subscribe, navigator.current);
  return { screen, navigate: navigator.navigate };
}
