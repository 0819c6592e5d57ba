// @vitest-environment happy-dom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { statusChangedEvent, type AccountStatus } from './account';
import { App } from './App';
import { createPlaceholderTransport, setTransport, type OperationName } from './bridge';
import { Navigator } from './navigation';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The application as the page sees it: answers per operation, and every call kept.
function fakeApp(answers: Partial<Record<OperationName, () => unknown>>) {
  const calls: { op: OperationName; args: unknown[] }[] = [];
  setTransport({
    mode: 'browser',
    async call(op, args) {
      calls.push({ op, args });
      const answer = answers[op];
      if (!answer) throw new Error(`${op} is not available yet`);
      return answer();
    },
    on: () => () => {},
  });
  const tracked = (name: string) =>
    calls.filter((c) => c.op === 'TrackUIEvent' && c.args[0] === name).map((c) => JSON.parse(c.args[1] as string));
  return { calls, tracked };
}

describe('app frame and account gate', () => {
  let container: HTMLDivElement;
  let root: Root;
  let account: AccountStatus;

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    container = document.createElement('div');
    document.body.append(container);
    account = { state: 'disconnected', connected: false };
  });

  afterEach(() => {
    act(() => root.unmount());
    container.remove();
    setTransport(createPlaceholderTransport());
    vi.useRealTimers();
  });

  async function render() {
    root = createRoot(container);
    await act(async () => root.render(<App navigator={new Navigator()} />));
  }

  const text = () => container.textContent ?? '';
  const screen = () => container.querySelector('[data-screen]')?.getAttribute('data-screen');
  const button = (label: string) =>
    [...container.querySelectorAll('button')].find((b) => b.textContent === label) as HTMLButtonElement;

  it('shows only the connect screen until the device login connects, then Home without a restart', async () => {
    const app = fakeApp({
      AppVersion: () => '0.1.9',
      GetVelmoraAccountStatus: () => account,
      ConnectVelmora: () => ({
        userCode: 'WDJB-MJHT',
        verificationUri: 'https://velmora.example/device',
        verificationUriComplete: 'https://velmora.example/device?user_code=WDJB-MJHT',
        pollAfterSeconds: 2,
      }),
      PollVelmoraConnect: () => account,
      TrackUIEvent: () => null,
    });
    await render();
    expect(container.querySelector('[data-testid="app-version"]')?.textContent).toBe('v0.1.9');
    expect(screen()).toBe('account-gate');

    await act(async () => button('Connect Velmora Live').click());
    expect(text()).toContain('Complete authorization in your browser.');
    expect(text()).toContain('WDJB-MJHT');
    expect(container.querySelector('a')?.getAttribute('href')).toBe('https://velmora.example/device?user_code=WDJB-MJHT');

    account = { state: 'authorization_pending', pollAfterSeconds: 2 };
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen()).toBe('account-gate');

    account = { state: 'connected', connected: true, username: 'ana' };
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(screen()).toBe('menu');
    expect(app.tracked('velmora.connect')).toEqual([{ ok: true }]);
    expect(app.tracked('velmora.poll')).toEqual([{ ok: true }, { ok: true }]);
  });

  it.each([
    ['expired', 'Authorization expired. Connect again.'],
    ['access_denied', 'Authorization was denied. Try again.'],
  ] as const)('a login that ends %s says so and offers to connect again', async (state, notice) => {
    fakeApp({
      GetVelmoraAccountStatus: () => ({ state: 'authorization_pending', userCode: 'CODE-1234', pollAfterSeconds: 1 }),
      PollVelmoraConnect: () => ({ state, connected: false }),
      TrackUIEvent: () => null,
    });
    await render();
    expect(text()).toContain('CODE-1234'); // a login already pending is resumed

    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(text()).toContain(notice);
    expect(button('Connect Velmora Live')).toBeDefined();
  });

  it('records navigation.screen for each move and returns to the gate after a log-out', async () => {
    const app = fakeApp({
      GetVelmoraAccountStatus: () => account,
      TrackUIEvent: () => null,
    });
    account = { state: 'connected', connected: true };
    await render();
    expect(screen()).toBe('menu');
    expect(container.querySelector('[data-testid="app-version"]')).toBeNull(); // AppVersion failed: no version shown

    await act(async () => button('Settings').click());
    await act(async () => button('Interviews').click());
    expect(screen()).toBe('history');
    expect(app.tracked('navigation.screen')).toEqual([
      { from: 'menu', to: 'settings' },
      { from: 'settings', to: 'history' },
    ]);

    account = { state: 'disconnected', connected: false };
    await act(async () => window.dispatchEvent(new Event(statusChangedEvent)));
    expect(screen()).toBe('account-gate');
  });
});
