// @vitest-environment happy-dom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { statusChangedEvent, type AccountStatus } from './account';
import { fakeApp, renderApp } from './testing/harness';

describe('app frame and account gate', () => {
  let account: AccountStatus;
  let view: Awaited<ReturnType<typeof renderApp>>;

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    account = { state: 'disconnected', connected: false };
  });

  afterEach(() => {
    view.unmount();
    vi.useRealTimers();
  });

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
    });
    view = await renderApp();
    expect(view.container.querySelector('[data-testid="app-version"]')?.textContent).toBe('v0.1.9');
    expect(view.screen()).toBe('account-gate');

    await view.click('Connect Velmora Live');
    expect(view.text()).toContain('Complete authorization in your browser.');
    expect(view.text()).toContain('WDJB-MJHT');
    // The first link of the page skips to the content; clicking it moves the focus there.
    const [skip, open] = [...view.container.querySelectorAll('a')];
    expect(skip.textContent).toBe('Skip to content');
    await act(async () => skip.click());
    expect(document.activeElement?.id).toBe('content');
    expect(open.getAttribute('href')).toBe('https://velmora.example/device?user_code=WDJB-MJHT');

    account = { state: 'authorization_pending', pollAfterSeconds: 2 };
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(view.screen()).toBe('account-gate');

    account = { state: 'connected', connected: true, username: 'ana' };
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(view.screen()).toBe('menu');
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
    });
    view = await renderApp();
    expect(view.text()).toContain('CODE-1234'); // a login already pending is resumed

    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(view.text()).toContain(notice);
    expect(view.button('Connect Velmora Live')).toBeDefined();
  });

  it('says what it waits for while the cloud does not answer, then offers to try again', async () => {
    let answer: (s: AccountStatus) => void = () => {};
    const app = fakeApp({ GetVelmoraAccountStatus: () => new Promise((resolve) => (answer = resolve)) });
    view = await renderApp();
    expect(view.text()).toContain('Checking your Velmora account…');
    expect(view.button('Try again')).toBeUndefined();

    await act(() => vi.advanceTimersByTimeAsync(8000));
    expect(view.text()).toContain('Velmora did not answer in time.');
    expect(view.text()).not.toContain('Checking your Velmora account…');

    answer({ state: 'connected', connected: true }); // a late answer of the abandoned check changes nothing
    await view.settle();
    expect(view.screen()).toBe('account-gate');

    await view.click('Try again');
    expect(view.text()).toContain('Checking your Velmora account…');
    answer({ state: 'connected', connected: true });
    await view.settle();
    expect(view.screen()).toBe('menu');
    expect(app.argsOf('GetVelmoraAccountStatus')).toHaveLength(2);
  });

  it.each([
    ['call Velmora: Timeout was reached', 'Could not reach Velmora.'],
    ['GetVelmoraAccountStatus is not available yet', 'GetVelmoraAccountStatus is not available yet'],
  ])('a failed check (%s) reads %j with Try again', async (failure, shown) => {
    fakeApp({
      GetVelmoraAccountStatus: () => {
        throw new Error(failure);
      },
    });
    view = await renderApp();
    await view.settle();
    expect(view.container.querySelector('[data-testid="account-check-failed"]')?.textContent).toContain(shown);
    if (shown !== failure) expect(view.text()).not.toContain(failure);
    expect(view.button('Try again')).toBeDefined();
  });

  it('records navigation.screen for each move and returns to the gate after a log-out', async () => {
    const app = fakeApp({ GetVelmoraAccountStatus: () => account });
    account = { state: 'connected', connected: true };
    view = await renderApp();
    expect(view.screen()).toBe('menu');
    expect(view.container.querySelector('[data-testid="app-version"]')).toBeNull(); // AppVersion failed: no version shown

    await view.click('Settings');
    await view.click('Interviews');
    expect(view.screen()).toBe('history');
    expect(app.tracked('navigation.screen')).toEqual([
      { from: 'menu', to: 'settings' },
      { from: 'settings', to: 'history' },
    ]);

    account = { state: 'disconnected', connected: false };
    await act(async () => window.dispatchEvent(new Event(statusChangedEvent)));
    await view.settle();
    expect(view.screen()).toBe('account-gate');
  });

  it('disconnecting asks first, then shows only the connect screen', async () => {
    account = { state: 'connected', connected: true, username: 'ana', plan: 'Pro', webUrl: 'http://web.test' };
    const app = fakeApp({
      GetVelmoraAccountStatus: () => account,
      DisconnectVelmora: () => {
        account = { state: 'disconnected', connected: false };
        return null;
      },
    });
    view = await renderApp();
    expect(view.text()).toContain('ana');
    expect(view.container.querySelector('a[href="http://web.test/billing"]')?.textContent).toBe('Upgrade');

    await view.click('Disconnect');
    const dialog = document.querySelector('[role="alertdialog"]');
    expect(dialog?.textContent).toContain('Disconnect Velmora Live?');
    await act(async () => (dialog?.querySelector('button.danger') as HTMLButtonElement).click());
    await view.settle();
    expect(app.tracked('velmora.disconnect')).toEqual([{ ok: true }]);
    expect(view.screen()).toBe('account-gate');
  });
});
