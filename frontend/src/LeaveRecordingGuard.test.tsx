// @vitest-environment happy-dom
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { connected, fakeApp, screenHarness } from './testing/harness';

describe('leaving a recording', () => {
  const render = screenHarness();

  it('"Stay" keeps the session screen; "Stop and leave" stops and navigates', async () => {
    let capturing = true;
    const app = fakeApp({
      ...connected,
      IsCaptureActive: () => capturing,
      StopSession: () => ((capturing = false), null),
    });
    const view = await render({ name: 'session', batchId: 3, callId: 4 });
    await view.settle();
    await view.click('Home');
    expect(view.text()).toContain('The file is still being written. Leave and stop the recording?');
    await view.click('Stay');
    expect(view.screen()).toBe('session');
    expect(app.argsOf('StopSession')).toEqual([]);

    await view.click('Home');
    await view.click('Stop and leave');
    await view.settle();
    expect(app.argsOf('StopSession')).toHaveLength(1);
    expect(view.screen()).toBe('menu');
    expect(app.tracked('session.stop')).toEqual([{ ok: true }]);
  });

  it('a refused window close offers to stop and quit', async () => {
    const app = fakeApp({ ...connected, IsCaptureActive: () => true, QuitAfterStoppingRecording: () => null });
    const view = await render({ name: 'menu' });
    await view.settle();
    await app.emit('recording:exit-blocked', { message: 'Recording in progress' });
    expect(document.querySelector('[role="alertdialog"]')?.textContent).toContain('Recording in progress');
    await act(async () => view.button('Stop and leave')!.click());
    await view.settle();
    expect(app.argsOf('QuitAfterStoppingRecording')).toHaveLength(1);
  });

  it('disconnecting while recording asks first; "Stop and leave" stops, then disconnects', async () => {
    let capturing = true;
    const order: string[] = [];
    const app = fakeApp({
      ...connected,
      IsCaptureActive: () => capturing,
      StopSession: () => (order.push('stop'), (capturing = false), null),
      DisconnectVelmora: () => (order.push('disconnect'), null),
    });
    const view = await render({ name: 'settings' });
    await view.settle();
    const confirmIn = async (title: string, label: string) => {
      const dialog = document.querySelector('[role="alertdialog"]');
      expect(dialog?.textContent).toContain(title);
      const b = [...dialog!.querySelectorAll('button')].find((x) => x.textContent?.trim() === label)!;
      await act(async () => b.click());
      await view.settle();
    };

    await view.click('Disconnect');
    await confirmIn('Disconnect Velmora Live?', 'Disconnect');
    await confirmIn('Recording in progress', 'Stay');
    expect(app.argsOf('DisconnectVelmora')).toEqual([]);

    await view.click('Disconnect');
    await confirmIn('Disconnect Velmora Live?', 'Disconnect');
    await confirmIn('Recording in progress', 'Stop and leave');
    expect(order).toEqual(['stop', 'disconnect']);
  });
});
