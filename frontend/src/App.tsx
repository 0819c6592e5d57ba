// The app frame: a top bar with the product name and version around the account
// gate, behind which the screens are shown.
import { QueryClientProvider, type QueryClient } from '@tanstack/react-query';
import { useEffect, useState, type MouseEvent } from 'react';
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
            <a className="skip-link" href="#content" onClick={skipToContent}>
              Skip to content
            </a>
            <header className="top-bar">
              <span className="brand">Velmora Live</span>
              {version && (
                <span className="version" data-testid="app-version">
                  v{version}
                </span>
              )}
            </header>
            <main id="content" tabIndex={-1}>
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

// Moves the keyboard to the screen itself without touching the address, which holds
// browser mode's token.
function skipToContent(e: MouseEvent<HTMLAnchorElement>) {
  e.preventDefault();
  document.getElementById('content')?.focus();
}
