import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { loginEndedNotice, pollDelayMs, pollUntilSettled, type AccountStatus } from './account';

describe('device-login poll delay', () => {
  it.each([
    [undefined, 5000],
    [0, 5000],
    [0.2, 1000],
    [3, 3000],
    [15, 15000],
  ])('pollAfterSeconds %s waits %i ms', (seconds, ms) => {
    expect(pollDelayMs(seconds)).toBe(ms);
  });
});

describe('pollUntilSettled', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function answers(...statuses: AccountStatus[]) {
    return vi.fn(async (): Promise<AccountStatus> => statuses.shift() ?? { state: 'disconnected' });
  }

  it('keeps polling at the interval each answer gives until the login settles', async () => {
    const poll = answers(
      { state: 'authorization_pending', pollAfterSeconds: 5 },
      { state: 'authorization_pending', pollAfterSeconds: 10 }, // slow_down raised it
      { state: 'connected', connected: true, username: 'ana' },
    );
    const settled = pollUntilSettled(undefined, poll, new AbortController().signal);

    await vi.advanceTimersByTimeAsync(4999);
    expect(poll).toHaveBeenCalledTimes(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(poll).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(poll).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(9999);
    expect(poll).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1);

    await expect(settled).resolves.toEqual({ state: 'connected', connected: true, username: 'ana' });
  });

  it.each([
    ['expired', 'Authorization expired. Connect again.'],
    ['access_denied', 'Authorization was denied. Try again.'],
    ['disconnected', ''],
  ] as const)('ends on %s with its notice', async (state, notice) => {
    const settled = pollUntilSettled(1, answers({ state }), new AbortController().signal);
    await vi.advanceTimersByTimeAsync(1000);
    const status = await settled;
    expect(status.state).toBe(state);
    expect(loginEndedNotice(status.state)).toBe(notice);
  });

  it('passes a poll error on and stops', async () => {
    const poll = vi.fn(async (): Promise<AccountStatus> => {
      throw new Error('call Velmora: connection refused');
    });
    const settled = pollUntilSettled(1, poll, new AbortController().signal);
    const outcome = expect(settled).rejects.toThrow('call Velmora: connection refused');
    await vi.advanceTimersByTimeAsync(5000);
    await outcome;
    expect(poll).toHaveBeenCalledTimes(1);
  });

  it('stops polling once aborted', async () => {
    const poll = answers();
    const abort = new AbortController();
    const settled = pollUntilSettled(1, poll, abort.signal);
    const outcome = expect(settled).rejects.toThrow();
    abort.abort();
    await vi.advanceTimersByTimeAsync(10000);
    await outcome;
    expect(poll).not.toHaveBeenCalled();
  });
});
