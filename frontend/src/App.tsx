// The app frame: a top bar with the product name and version around the account
// gate, behind which the screens are shown.
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { AccountGate } from './AccountGate';
import { call } from './bridge';
import { createQueryClient } from './bridge/react';
import { LeaveRecordingGuard } from './LeaveRecordingGuard';
import { Navigator } from './navigation';
import { ScreenRouter } from './screens/ScreenRouter';
import { CaptureStatusProvider } from './ui/CaptureStatus';
import { ToastProvider } from './ui/Toasts';
import { NavigationProvider } from './useNavigation';

export function App({ navigator, queryClient }: { navigator: Navigator; queryClient?: QueryClient }) {
  const [version, setVersion] = useState('');
  const [client] = useState(() => queryClient ?? createQueryClient());

  useEffect(() => {
    call<string | null>('AppVersion')
      .then((v) => setVersion(v ?? ''))
      .catch(() => setVersion(''));
  }, []);

  return (
    <QueryClientProvider client={client}>
      <ToastProvider>
        <CaptureStatusProvider>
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
                  <LeaveRecordingGuard>
                    <ScreenRouter />
                  </LeaveRecordingGuard>
                </NavigationProvider>
              </AccountGate>
            </main>
          </div>
        </CaptureStatusProvider>
      </ToastProvider>
    </QueryClientProvider>
  );
}
