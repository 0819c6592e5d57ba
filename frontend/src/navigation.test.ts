import { afterEach, describe, expect, it, vi } from 'vitest';
import { trackUIEvent } from './analytics';
import { createPlaceholderTransport, setTransport, type Transport } from './bridge';
import { Navigator, navigationProps, startScreen, type ScreenState } from './navigation';

describe('navigation.screen properties', () => {
  const menu: ScreenState = { name: 'menu' };
  it.each<[ScreenState, Record<string, unknown>]>([
    [{ name: 'settings' }, { from: 'menu', to: 'settings' }],
    [{ name: 'history' }, { from: 'menu', to: 'history' }],
    [{ name: 'batch-detail', batchId: 4 }, { from: 'menu', to: 'batch-detail', research_batch_id: 4 }],
    [{ name: 'session', batchId: 4, callId: 9 }, { from: 'menu', to: 'session', research_batch_id: 4 }],
    [
      { name: 'call-setup', batchId: 4, forceNew: true, simpleMode: true },
      { from: 'menu', to: 'call-setup', research_batch_id: 4, force_new: true },
    ],
    [{ name: 'history-detail', callId: 9 }, { from: 'menu', to: 'history-detail', call_id: 9 }],
  ])('to %o', (to, want) => {
    expect(navigationProps(menu, to)).toEqual(want);
  });
});

describe('Navigator', () => {
  it('starts on Home and records every screen change with where it came from', () => {
    const track = vi.fn();
    const nav = new Navigator(startScreen, track);
    const changed = vi.fn();
    nav.subscribe(changed);
    expect(nav.current()).toEqual({ name: 'menu' });

    nav.navigate({ name: 'batch-detail', batchId: 3 });
    nav.navigate({ name: 'batch-detail', batchId: 3 }); // already shown: no change
    nav.navigate({ name: 'batch-detail', batchId: 5 });
    nav.navigate({ name: 'history-detail', callId: 12 });

    expect(track.mock.calls).toEqual([
      ['navigation.screen', { from: 'menu', to: 'batch-detail', research_batch_id: 3 }],
      ['navigation.screen', { from: 'batch-detail', to: 'batch-detail', research_batch_id: 5 }],
      ['navigation.screen', { from: 'batch-detail', to: 'history-detail', call_id: 12 }],
    ]);
    expect(changed).toHaveBeenCalledTimes(3);
    expect(nav.current()).toEqual({ name: 'history-detail', callId: 12 });
  });
});

describe('trackUIEvent', () => {
  afterEach(() => setTransport(createPlaceholderTransport()));

  it('passes the name and the properties as JSON text, and swallows a failure', async () => {
    const call = vi.fn(async () => {
      throw new Error('TrackUIEvent is not available yet');
    });
    setTransport({ mode: 'browser', call, on: () => () => {} } satisfies Transport);

    trackUIEvent('navigation.screen', { from: 'menu', to: 'settings' });
    await Promise.resolve();

    expect(call).toHaveBeenCalledExactlyOnceWith('TrackUIEvent', ['navigation.screen', '{"from":"menu","to":"settings"}']);
  });
});
