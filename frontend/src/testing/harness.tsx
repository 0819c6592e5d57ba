// Test harness for screens: the application as the page sees it (answers per
// operation, every call kept, events sent on demand) and the app rendered in a
// happy-dom container.
import { notifyManager } from '@tanstack/react-query';
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, vi } from 'vitest';
import { App } from '../App';
import { createPlaceholderTransport, setTransport, type OperationName } from '../bridge';
import { EventHub } from '../bridge/events';
import { Navigator, type ScreenState } from '../navigation';


(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// Query updates reach the components at once, whatever the tests do with timers.
notifyManager.setScheduler((cb) => cb());

export type Answers = Partial<Record<OperationName, (...args: any[]) => unknown>>;

export function fakeApp(answers: Answers) {
  const calls: { op: OperationName; args: unknown[] }[] = [];
  const hub = new EventHub();
  setTransport({
    mode: 'browser',
    async call(op, args) {
      calls.push({ op, args });
      const answer = answers[op] ?? (op === 'TrackUIEvent' ? () => null : undefined);
      if (!answer) throw new Error(`${op} is not available yet`);
      return answer(...args);
    },
    on: (event, listener) => hub.on(event, listener),
    recordingURL: (callId) => `http://127.0.0.1:1/media/calls/${callId}/audio?token=t`,
  });
  const tracked = (name: string) =>
    calls.filter((c) => c.op === 'TrackUIEvent' && c.args[0] === name).map((c) => JSON.parse(c.args[1] as string));
  const argsOf = (op: OperationName) => calls.filter((c) => c.op === op).map((c) => c.args);
  const emit = (event: string, payload: unknown) => act(async () => hub.dispatch(event, payload));
  return { calls, tracked, argsOf, emit };
}

export const connected = { GetVelmoraAccountStatus: () => ({ state: 'connected', connected: true, username: 'ana', plan: 'Pro', webUrl: 'http://web.test' }) };

// Renders the app at `start` and hands back finders over the page.
export async function renderApp(start?: ScreenState) {
  const container = document.createElement('div');
  document.body.append(container);
  let root: Root = createRoot(container);
  const navigator = new Navigator(start);
  await act(async () => root.render(<App navigator={navigator} />));
  const page = document.body;
  const text = () => page.textContent ?? '';
  const screen = () => container.querySelector('[data-screen]')?.getAttribute('data-screen');
  // A button by its text, or by its aria-label for icon buttons.
  const button = (label: string) =>
    [...page.querySelectorAll('button')].find(
      (b) => b.textContent?.trim() === label || b.getAttribute('aria-label') === label,
    ) as HTMLButtonElement | undefined;
  const click = async (label: string) => {
    const b = button(label);
    if (!b) throw new Error(`no button ${label} in: ${text()}`);
    await act(async () => b.click());
  };
  // Lets answers, query notifications and the renders they cause run to the end
  // (the query library may have kept the real timer functions from before the fakes).
  const settle = async () => {
    for (let i = 0; i < 5; i++) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(0);
        await new Promise((resolve) => setImmediate(resolve));
      });
    }
  };
  return {
    container,
    navigator,
    text,
    screen,
    button,
    click,
    settle,
    unmount() {
      act(() => root.unmount());
      container.remove();
      document.body.innerHTML = '';
      setTransport(createPlaceholderTransport());
    },
  };
}

// Sets an input's value the way React notices.
export async function typeInto(el: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  await act(async () => {
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

type View = Awaited<ReturnType<typeof renderApp>>;

// Fake timers around each test of the enclosing suite and a clean page after it;
// returns the function that renders the app for the test.
export function screenHarness(): (start?: ScreenState) => Promise<View> {
  let view: View | undefined;
  beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
  afterEach(() => {
    view?.unmount();
    view = undefined;
    vi.useRealTimers();
    localStorage.clear();
    sessionStorage.clear();
  });
  return async (start) => (view = await renderApp(start));
}
