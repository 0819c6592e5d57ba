// The app frame: a top bar with the product name and version around the account
// gate, behind which the screens are shown.
import { useEffect, useState } from 'react';
import { AccountGate } from './AccountGate';
import { call } from './bridge';
import { Navigator } from './navigation';
import { ScreenRouter } from './screens/ScreenRouter';
import { NavigationProvider } from './useNavigation';

export function App({ navigator }: { navigator: Navigator }) {
  const [version, setVersion] = useState('');

  useEffect(() => {
    call<string | null>('AppVersion')
      .then((v) => setVersion(v ?? ''))
      .catch(() => setVersion(''));
  }, []);

  return (
    <div className="app-frame">
      <header className="top-bar">
        <span className="brand">Velmora Live</span>
        {version && (
          <span className="version" data-testid="app-version">
            v{version}
          </span>
        )}
      </header>
      <main>
        <AccountGate>
          <NavigationProvider navigator={navigator}>
            <ScreenRouter />
          </NavigationProvider>
        </AccountGate>
      </main>
    </div>
  );
}
