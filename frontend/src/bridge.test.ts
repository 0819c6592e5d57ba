import { afterEach, describe, expect, it, vi } from 'vitest';
import { createPlaceholderTransport, selectTransport } from './bridge';
import { createDesktopTransport } from './bridge/desktop';
import { createHttpTransport } from './bridge/http';

describe('placeholder mode', () => {
  it.each([
    ['AppVersion', ''],
    ['IsCaptureActive', false],
    ['ListResearchBatches', []],
    ['GetLiveTranscript', []],
    ['GetVelmoraAccountStatus', {}],
    ['GetActiveProbe', null],
  ] as const)('read %s answers an empty placeholder', async (op, want) => {
    await expect(createPlaceholderTransport().call(op, [])).resolves.toEqual(want);
  });

  it.each(['StartSession', 'CreateResearchBatch', 'TrackUIEvent', 'ConnectVelmora'] as const)(
    'write %s does nothing and answers null',
    async (op) => {
      await expect(createPlaceholderTransport().call(op, [1, true, 'en'])).resolves.toBeNull();
    },
  );

  it('hands out a fresh placeholder each time', async () => {
    const t = createPlaceholderTransport();
    const first = (await t.call('ListResearchBatches', [])) as unknown[];
    first.push({ id: 1 });
    await expect(t.call('ListResearchBatches', [])).resolves.toEqual([]);
  });
});

describe('transport selection', () => {
  it.each([
    ['http://localhost:5173/', 'placeholder'],
    ['http://127.0.0.1:4000/?token=abc', 'browser'],
    ['http://127.0.0.1:4000/?token=', 'placeholder'],
    ['app://velmora/index.html?token=abc', 'placeholder'],
  ])('%s gives %s', (href, mode) => {
    expect(selectTransport({ location: { href } }).mode).toBe(mode);
  });

  it('prefers the desktop handler when the window has one', () => {
    const win = { location: { href: 'app://velmora/' }, webkit: { messageHandlers: { velmora: { postMessage() {} } } } };
    expect(selectTransport(win).mode).toBe('desktop');
  });
});

function jsonResponse(status: number, body: string) {
  return new Response(body, { status, headers: { 'Content-Type': 'application/json' } });
}

describe('browser-mode HTTP bridge', () => {
  it('posts the argument array with the bearer token and answers the result', async () => {
    const fetch = vi.fn(async () => jsonResponse(200, '{"result":{"id":7,"name":"Untitled project"}}'));
    const t = createHttpTransport({ origin: 'http://127.0.0.1:4000', token: 'tok', fetch });

    await expect(t.call('CreateResearchBatch', ['Untitled project'])).resolves.toEqual({ id: 7, name: 'Untitled project' });

    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('http://127.0.0.1:4000/rpc/CreateResearchBatch');
    expect(init.method).toBe('POST');
    expect((init.headers as Record<string, string>).Authorization).toBe('Bearer tok');
    expect(JSON.parse(init.body as string)).toEqual(['Untitled project']);
  });

  it.each([
    ['operation error', 200, '{"error":"call id is required"}', 'call id is required'],
    ['refused token', 401, '{"error":"unauthorized"}', 'unauthorized'],
    ['status without a JSON body', 404, 'not found', 'GetCall: HTTP 404'],
  ])('rejects on %s', async (_name, status, body, message) => {
    const t = createHttpTransport({ origin: 'http://h', token: 't', fetch: async () => jsonResponse(status, body) });
    await expect(t.call('GetCall', [0])).rejects.toThrow(message);
  });

  it('says the app has stopped when its server does not answer', async () => {
    const fetch = async () => Promise.reject(new TypeError('Failed to fetch'));
    const t = createHttpTransport({ origin: 'http://h', token: 't', fetch });
    await expect(t.call('GetActiveCall', [])).rejects.toThrow(
      'Velmora Live has stopped — your recording is kept; start it again to continue',
    );
  });

  it('answers null for an operation without a result', async () => {
    const t = createHttpTransport({ origin: 'http://h', token: 't', fetch: async () => jsonResponse(200, '{"result":null}') });
    await expect(t.call('StopSession', [])).resolves.toBeNull();
  });
});

class FakeSocket {
  onopen: ((ev: Event) => unknown) | null = null;
  onmessage: ((ev: MessageEvent) => unknown) | null = null;
  onclose: ((ev: CloseEvent) => unknown) | null = null;
  constructor(readonly url: string) {}
  open() {
    this.onopen?.(new Event('open'));
  }
  receive(data: string) {
    this.onmessage?.({ data } as MessageEvent);
  }
  drop() {
    this.onclose?.({} as CloseEvent);
  }
}

describe('browser-mode events', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  function setup() {
    const sockets: FakeSocket[] = [];
    const t = createHttpTransport({
      origin: 'http://127.0.0.1:4000',
      token: 'a b',
      fetch: async () => jsonResponse(200, '{}'),
      openSocket: (url) => {
        const s = new FakeSocket(url);
        sockets.push(s);
        return s;
      },
    });
    return { t, sockets };
  }

  it('opens one socket with the first listener and delivers each event to its own listeners', () => {
    const { t, sockets } = setup();
    const committed = vi.fn();
    const levels = vi.fn();
    t.on('transcript:committed', committed);
    t.on('audio:levels', levels);
    expect(sockets.map((s) => s.url)).toEqual(['ws://127.0.0.1:4000/events?token=a%20b']);

    sockets[0].receive('{"event":"transcript:committed","payload":{"id":"b_1","text":"Hello"}}');
    sockets[0].receive('not json');
    sockets[0].receive('{"event":"recording:exit-blocked"}');

    expect(committed).toHaveBeenCalledExactlyOnceWith({ id: 'b_1', text: 'Hello' });
    expect(levels).not.toHaveBeenCalled();
  });

  it('stops delivering to a listener that unsubscribed', () => {
    const { t, sockets } = setup();
    const listener = vi.fn();
    const off = t.on('session:notice', listener);
    off();
    sockets[0].receive('{"event":"session:notice","payload":{}}');
    expect(listener).not.toHaveBeenCalled();
  });

  it('reconnects after a drop, backing off until a connection opens', () => {
    vi.useFakeTimers();
    const { t, sockets } = setup();
    const listener = vi.fn();
    t.on('livesync:pulled', listener);

    sockets[0].drop();
    vi.advanceTimersByTime(249);
    expect(sockets).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(sockets).toHaveLength(2);

    sockets[1].drop(); // failed again: the next wait is twice as long
    vi.advanceTimersByTime(499);
    expect(sockets).toHaveLength(2);
    vi.advanceTimersByTime(1);
    expect(sockets).toHaveLength(3);

    sockets[2].open();
    sockets[2].receive('{"event":"livesync:pulled","payload":null}');
    expect(listener).toHaveBeenCalledExactlyOnceWith(null);

    sockets[2].drop(); // connected in between: back to the short wait
    vi.advanceTimersByTime(250);
    expect(sockets).toHaveLength(4);
  });
});

describe('desktop bridge', () => {
  function setup() {
    const posted: { id: number; op: string; args: unknown[] }[] = [];
    const win: Record<string, any> = {};
    const t = createDesktopTransport(win, { postMessage: (m) => posted.push(m as (typeof posted)[number]) });
    return { t, posted, win };
  }

  it('matches each reply to its call by id', async () => {
    const { t, posted, win } = setup();
    const version = t.call('AppVersion', []);
    const call = t.call('GetCall', [0]);
    expect(posted).toEqual([
      { id: 1, op: 'AppVersion', args: [] },
      { id: 2, op: 'GetCall', args: [0] },
    ]);

    win.__velmora.reply(2, { error: 'call id is required' });
    win.__velmora.reply(1, { result: '0.1.9' });

    await expect(version).resolves.toBe('0.1.9');
    await expect(call).rejects.toThrow('call id is required');
  });

  it('delivers shell events to listeners', () => {
    const { t, win } = setup();
    const listener = vi.fn();
    t.on('recording:exit-blocked', listener);
    win.__velmora.event('recording:exit-blocked', { message: 'Recording in progress' });
    expect(listener).toHaveBeenCalledExactlyOnceWith({ message: 'Recording in progress' });
  });
});
