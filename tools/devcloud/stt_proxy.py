"""Speech-to-text WebSocket proxy of the dev cloud, at /v1/stt/ws on the API port.

It speaks the streaming protocol the desktop client speaks: "Begin" when the
stream opens, partial and final "Turn" messages with speaker labels, server
pings, "Termination" in answer to "Terminate". Transcription is deterministic:
an energy detector splits the incoming PCM into turns, and each turn takes the
next line of a script file (lines like "A: Thanks for joining.", the label
before the colon being the speaker). The script comes from /__admin/stt/config,
else the file given by devcloud.py --stt-script or DEVCLOUD_STT_SCRIPT, else
stt_script.txt beside this file; after its last line it starts again. Each lease
keeps its own place in the script across reconnects. Pings go out every
ping_interval seconds (DEVCLOUD_STT_PING_INTERVAL, default 2).

Each lease has its own address (the "stt_ws_url" of the lease, /v1/stt/ws/<lease
id>). A socket is accepted there only while the lease is open and only with an
access token of the account holding it (the dev cloud has one account), sent as
"Authorization: Bearer <token>"; the lease's sockets are closed (1008) when the
lease is closed or expires. The query and the audio are held to the service's
rules: "speech_model" one of SUPPORTED_MODELS, "sample_rate" 16000, the turn
parameters within their ranges, binary frames of 50-1000 ms of audio, no more than
20 frames a second sustained. A violation is answered with an "Error" message and
close 1011.

With "format_turns=true" a turn ends twice, as the real service does it: the
final words unformatted ("turn_is_formatted": false, "end_of_turn": true), then
the same turn formatted. The switch format_resend (DEVCLOUD_STT_FORMAT_RESEND=0,
or /__admin/stt/config) turns the second message off: the end is then sent once,
formatted.

Each Turn's "words" carry "start" and "end" in ms of the audio received on that
connection, as the real service sends them: the turn runs from its first voiced
frame to its last, and its words share that stretch evenly. The switch
word_timings (/__admin/stt/config) leaves the times out, as a service without
word timings would.

Admin routes (API port), all answering JSON:
  GET  /__admin/stt/sessions   connections seen: query parameters, audio received,
                               turns sent, how each ended (no credentials)
  GET  /__admin/stt/received   audio received per lease over all its connections:
                               {"<lease id>": {"audio_bytes", "audio_messages", "connections"}}
  GET  /__admin/stt/frames     per connection (oldest first): lease id and a short
                               digest of every audio frame received, in order
  GET  /__admin/stt/config     current settings
  POST /__admin/stt/config     {"script": "A: ...\\nB: ...", "ping_interval": 2.0,
                                "energy_threshold": 500, "end_silence_ms": 700,
                                "partial_interval_ms": 300, "min_voiced_ms": 150,
                                "format_resend": true, "word_timings": true,
                                "rewind": true (start every lease's script again)}
  POST /__admin/stt/drop       close the open sockets without a close frame
  POST /__admin/stt/close      close them with {"code": 1011, "reason": "..."}
  POST /__admin/stt/error      send {"type": "Error", "message": ...} ({"message": "..."})
  POST /__admin/stt/terminate  send "Termination" and close 1000, as at the end of a stream
  POST /__admin/stt/stall      stop reading, answering and pinging ({"seconds": N}, or until resume)
  POST /__admin/stt/resume     end a stall
  POST /__admin/stt/refuse     answer the next {"times": N} connection attempts with HTTP 503
                               (0 or absent: every one until /__admin/stt/accept)
  POST /__admin/stt/accept     accept connections again
  POST /__admin/stt/burst      send {"count": N} final turns "Burst turn <i>." (speakers A and B in
                               turn), one every {"interval_ms": M} (default 20), and answer when
                               all are out with {"affected", "turns": [{"text", "sent_at"}]}:
                               sent_at is the wall-clock time (Unix seconds) of each send, for
                               latency benchmarks
The socket commands take an optional {"lease_id": "..."} to pick the sockets of
one lease and answer {"affected": <number of sockets>}.
"""

import asyncio
import hashlib
import json
import math
import os
import re
import sys
import time
import uuid
from array import array

from aiohttp import WSMsgType, web

DEFAULT_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stt_script.txt")
LABELLED_LINE = re.compile(r"^([A-Za-z0-9_-]{1,32}):\s*(.*)$")
FRAME_MS = 10
MAX_SESSIONS_KEPT = 200
MAX_DIGESTS_KEPT = 40000           # frames per connection whose digest is kept (about an hour)
MAX_BURST_TURNS = 10000

SUPPORTED_MODELS = ("universal-streaming-multilingual", "universal-streaming-english", "universal-3-6-pro")
SAMPLE_RATE = 16000
# Ranges of the turn parameters: (low, high), both included.
PARAM_RANGES = {"max_speakers": (1, 10), "min_turn_silence": (100, 5000), "max_turn_silence": (100, 5000),
                "end_of_turn_confidence_threshold": (0.0, 1.0)}
BOOLEAN_PARAMS = ("speaker_labels", "format_turns", "language_detection")
FRAME_MS_RANGE = (50, 1000)
FRAMES_PER_SECOND = 20
FRAME_BURST_SECONDS = 3            # slack for frames that queued up in the network


def unformatted(text):
    """A transcript as the service has it before formatting: lower case, no punctuation."""
    return " ".join(w.strip(".,?!;:") for w in text.lower().split())


def parse_script(text):
    """(speaker, text) per non-blank, non-comment line; unlabelled lines have no speaker."""
    lines = []
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        m = LABELLED_LINE.match(line)
        if m and m.group(2).strip():
            lines.append((m.group(1), m.group(2).strip()))
        else:
            lines.append(("", line))
    return lines


def load_script_file(path):
    with open(path, encoding="utf-8") as f:
        return parse_script(f.read())


def query_violation(params):
    """What is wrong with a connection's query, or None."""
    model = params.get("speech_model", "")
    if model not in SUPPORTED_MODELS:
        return f"unsupported speech_model {model!r}"
    if params.get("sample_rate") != str(SAMPLE_RATE):
        return f"sample_rate must be {SAMPLE_RATE}"
    for key, (low, high) in PARAM_RANGES.items():
        if key not in params:
            continue
        try:
            value = float(params[key]) if isinstance(low, float) else int(params[key])
        except ValueError:
            return f"{key} must be a number"
        if not low <= value <= high:
            return f"{key} must be between {low} and {high}"
    for key in BOOLEAN_PARAMS:
        if key in params and params[key] not in ("true", "false"):
            return f"{key} must be true or false"
    return None


class FrameRate:
    """A token bucket over audio frames: FRAMES_PER_SECOND sustained with a few
    seconds of burst. While the proxy itself does not read (a stall), the frames
    the client sent meanwhile are credited, so their arrival in one burst is no fault."""

    def __init__(self):
        self.capacity = FRAMES_PER_SECOND * FRAME_BURST_SECONDS
        self.tokens = self.capacity
        self.at = time.monotonic()

    def take(self):
        now = time.monotonic()
        if self.tokens < self.capacity:
            self.tokens = min(self.capacity, self.tokens + (now - self.at) * FRAMES_PER_SECOND)
        self.at = now
        self.tokens -= 1
        return self.tokens >= 0

    def credit(self, seconds):
        self.tokens += seconds * FRAMES_PER_SECOND


async def close_with_handshake(ws, code, reason):
    """Closes with `code` and waits for the client's close answer before the
    socket goes, so the client reads the code instead of a reset.

    aiohttp's close() reads just one more message; when that is a pong or audio
    still in flight, the rest is drained here from its reader."""
    await ws.close(code=code, message=reason.encode())
    if ws.close_code == code:
        return
    reader = getattr(ws, "_reader", None)
    loop = asyncio.get_running_loop()
    deadline = loop.time() + 2
    while reader is not None and loop.time() < deadline:
        try:
            msg = await asyncio.wait_for(reader.read(), deadline - loop.time())
        except Exception:  # end of stream, time-out or a broken socket: nothing left to wait for
            return
        if msg.type in (WSMsgType.CLOSE, WSMsgType.CLOSED, WSMsgType.ERROR):
            return


class Settings:
    KEYS = ("ping_interval", "energy_threshold", "end_silence_ms", "partial_interval_ms", "min_voiced_ms")

    def __init__(self):
        self.ping_interval = float(os.environ.get("DEVCLOUD_STT_PING_INTERVAL", "2") or 2)
        self.energy_threshold = 500      # RMS of a 10 ms frame (of 32768) that counts as speech
        self.end_silence_ms = 700        # silence that ends a turn when the client sets no bounds
        self.partial_interval_ms = 300   # one partial per this much turn audio
        self.min_voiced_ms = 150         # shorter bursts are noise, not turns
        # Send a formatted turn's end again after the unformatted one.
        self.format_resend = os.environ.get("DEVCLOUD_STT_FORMAT_RESEND", "1").strip() not in ("0", "false", "no")
        self.word_timings = True         # words carry "start" and "end"

    def as_dict(self):
        return {**{k: getattr(self, k) for k in self.KEYS}, "format_resend": self.format_resend,
                "word_timings": self.word_timings}


class TurnDetector:
    """Energy-based turn detection over 16-bit little-endian mono PCM.

    A turn starts at the first voiced 10 ms frame and ends after `end_silence_ms`
    of unvoiced frames. While it runs, a partial is due every `partial_interval_ms`
    of turn audio once at least `min_voiced_ms` of it was voiced. Events carry the
    turn's stretch of audio so far: (kind, partials due, start ms, end ms)."""

    def __init__(self, sample_rate, settings, end_silence_ms):
        self.frame_bytes = max(1, sample_rate * FRAME_MS // 1000) * 2
        self.settings = settings
        self.end_silence_ms = end_silence_ms
        self.rest = b""
        self.audio_ms = 0
        self.in_turn = False
        self.turn_ms = self.voiced_ms = self.silence_ms = 0
        self.partials_due = 0
        self.turn_start_ms = self.voiced_end_ms = 0

    def feed(self, data):
        """Yields "partial" and "final" events for the audio in `data`."""
        buf = self.rest + data
        usable = len(buf) - len(buf) % self.frame_bytes
        self.rest = buf[usable:]
        for off in range(0, usable, self.frame_bytes):
            samples = array("h")
            samples.frombytes(buf[off:off + self.frame_bytes])
            if sys.byteorder == "big":
                samples.byteswap()
            rms = math.sqrt(sum(s * s for s in samples) / len(samples)) if samples else 0.0
            yield from self._frame(rms >= self.settings.energy_threshold)

    def _frame(self, voiced):
        self.audio_ms += FRAME_MS
        if not self.in_turn:
            if not voiced:
                return
            self.in_turn = True
            self.turn_ms = self.voiced_ms = self.silence_ms = 0
            self.partials_due = 0
            self.turn_start_ms = self.audio_ms - FRAME_MS
        self.turn_ms += FRAME_MS
        if voiced:
            self.voiced_ms += FRAME_MS
            self.silence_ms = 0
            self.voiced_end_ms = self.audio_ms
        else:
            self.silence_ms += FRAME_MS
        if self.silence_ms >= self.end_silence_ms:
            yield from self.finish()
            return
        if self.voiced_ms >= self.settings.min_voiced_ms:
            due = self.turn_ms // self.settings.partial_interval_ms
            if due > self.partials_due:
                self.partials_due = due
                yield ("partial", due, self.turn_start_ms, self.voiced_end_ms)

    def finish(self):
        """Ends a turn in progress (end of silence, or the stream ending)."""
        if self.in_turn:
            self.in_turn = False
            if self.voiced_ms >= self.settings.min_voiced_ms:
                yield ("final", self.partials_due, self.turn_start_ms, self.voiced_end_ms)


class Connection:
    def __init__(self, proxy, request, ws, lease, params):
        self.proxy = proxy
        self.request = request
        self.ws = ws
        self.lease = lease
        self.params = params
        self.running = asyncio.Event()  # cleared while stalled
        self.running.set()
        # Commands the serving task carries out itself, so a close can complete
        # its handshake without another task's receive in the way.
        self.commands = asyncio.Queue()
        self.record = {"lease_id": lease.get("id", ""), "query": dict(params), "opened_at": time.time(),
                       "audio_bytes": 0, "audio_messages": 0, "partials": 0, "turns": [],
                       "terminated": False, "ended": "", "error": "", "close_code": None}
        self.digests = []
        self.rate = FrameRate()
        self.stalled_at = None
        self.turn_order = 0
        self.line = None  # (speaker, text) of the turn in progress
        self.last_partial = ""

    async def send(self, obj):
        """False when the socket is already gone."""
        if self.ws.closed:
            return False
        try:
            await self.ws.send_str(json.dumps(obj))
        except (ConnectionResetError, RuntimeError):
            return False
        return True

    def stall(self):
        if self.running.is_set():
            self.running.clear()
            self.stalled_at = time.monotonic()

    def resume(self):
        if not self.running.is_set():
            self.rate.credit(time.monotonic() - self.stalled_at)
            self.running.set()

    async def resume_after(self, seconds):
        await asyncio.sleep(seconds)
        self.resume()


class SttProxy:
    def __init__(self, state):
        self.state = state
        self.open = []              # Connection
        self.reset()

    def reset(self):
        """Forgets settings, script and records; open sockets stay open."""
        self.settings = Settings()
        self.script = None          # (speaker, text) lines; read from the file when first needed
        self.cursors = {}           # lease id -> index of the next script line
        self.sessions = []          # records of every connection, oldest first
        self.frame_logs = []        # (lease id, digests) of every connection, oldest first
        self.received = {}          # lease id -> audio received over all its connections
        self.refusing = None        # connection attempts still to refuse; 0: every one

    # ---- script

    def script_path(self):
        return getattr(self.state, "stt_script", None) or os.environ.get("DEVCLOUD_STT_SCRIPT") or DEFAULT_SCRIPT

    def script_lines(self):
        if self.script is None:
            self.script = load_script_file(self.script_path())
        return self.script

    def next_line(self, lease_id):
        lines = self.script_lines() or [("", "")]
        index = self.cursors.get(lease_id, 0)
        self.cursors[lease_id] = index + 1
        return lines[index % len(lines)]

    # ---- the WebSocket

    async def handle(self, request):
        if self.refusing is not None:
            if self.refusing > 0:
                self.refusing -= 1
                if self.refusing == 0:
                    self.refusing = None
            return web.json_response({"error": "speech service unavailable"}, status=503)
        _, lease = self.state.lease_by_id(request.match_info["lease"])
        if lease is None or not self.state.lease_is_open(lease):
            return web.json_response({"error": "no open live session at this address"}, status=404)
        if not self.state.access_token_valid(self.state.bearer(request.headers.get("Authorization", ""))):
            return web.json_response({"error": "the account's access token is required"}, status=401)
        params = dict(request.query)

        ws = web.WebSocketResponse(autoping=True, max_msg_size=8 * 1024 * 1024)
        await ws.prepare(request)
        conn = Connection(self, request, ws, lease, params)
        self.open.append(conn)
        self.sessions.append(conn.record)
        self.frame_logs.append((conn.record["lease_id"], conn.digests))
        del self.sessions[:-MAX_SESSIONS_KEPT]
        del self.frame_logs[:-MAX_SESSIONS_KEPT]
        totals = self.received.setdefault(lease["id"], {"audio_bytes": 0, "audio_messages": 0, "connections": 0})
        totals["connections"] += 1
        helpers = [asyncio.create_task(self._ping_loop(conn)), asyncio.create_task(self._lease_watch(conn))]
        try:
            violation = query_violation(params)
            if violation:
                await self._reject(conn, violation)
            else:
                await conn.send({"type": "Begin", "id": str(uuid.uuid4()), "expires_at": int(time.time()) + 3600})
                await self._serve(conn, TurnDetector(SAMPLE_RATE, self.settings, self._end_silence(params)))
        except ConnectionResetError:
            conn.record["ended"] = conn.record["ended"] or "dropped"
        except asyncio.CancelledError:
            conn.record["ended"] = conn.record["ended"] or "server stopped"
            raise
        finally:
            for task in helpers:
                task.cancel()
            self.open.remove(conn)
            conn.record["close_code"] = ws.close_code
        if not ws.closed and conn.record["ended"] != "dropped":
            await ws.close()
        return ws

    async def _reject(self, conn, message):
        """Answers a client fault as the service does: an "Error" message, then close 1011."""
        conn.record["ended"] = "rejected"
        conn.record["error"] = message
        await conn.send({"type": "Error", "message": message})
        await close_with_handshake(conn.ws, 1011, message[:120])

    async def _lease_watch(self, conn):
        """Closes the socket once its lease is closed or has expired."""
        lease = conn.lease
        while not conn.ws.closed:
            if not self.state.lease_is_open(lease):
                await conn.commands.put(("close", {"code": 1008, "reason": f"live session {lease['status']}"}))
                return
            await asyncio.sleep(max(0.01, min(0.2, lease["expires_at"] - time.time())))

    def _end_silence(self, params):
        def positive(key):
            try:
                return max(0, int(params.get(key, "0")))
            except ValueError:
                return 0
        end = positive("min_turn_silence") or self.settings.end_silence_ms
        longest = positive("max_turn_silence")
        return min(end, longest) if longest else end

    async def _serve(self, conn, detector):
        """Reads the client's messages until the stream ends, and carries out the
        admin commands queued for this connection."""
        ws = conn.ws
        receiving = None
        command = asyncio.ensure_future(conn.commands.get())
        resumed = None
        try:
            while True:
                if receiving is None and conn.running.is_set():
                    receiving = asyncio.ensure_future(ws.receive())
                if not conn.running.is_set() and resumed is None:
                    resumed = asyncio.ensure_future(conn.running.wait())
                waiting = {command} | {f for f in (receiving, resumed) if f is not None}
                done, _ = await asyncio.wait(waiting, return_when=asyncio.FIRST_COMPLETED)
                if resumed in done:
                    resumed = None
                if receiving in done:
                    msg, receiving = receiving.result(), None
                    if not await self._message(conn, detector, msg):
                        return
                if command in done:
                    name, body = command.result()
                    command = asyncio.ensure_future(conn.commands.get())
                    if receiving is not None:
                        # Stop reading: a stall leaves the client's messages unread, and a
                        # close reads the client's answer itself.
                        receiving.cancel()
                        try:
                            msg = await receiving
                        except asyncio.CancelledError:
                            msg = None
                        receiving = None
                        if msg is not None and not await self._message(conn, detector, msg):
                            return
                    if name == "close":
                        conn.record["ended"] = f"closed {body['code']}"
                        await close_with_handshake(ws, body["code"], body["reason"])
                        return
                    if name == "stall":
                        conn.stall()
                        if body.get("seconds"):
                            asyncio.get_running_loop().create_task(conn.resume_after(float(body["seconds"])))
        finally:
            for f in (command, receiving, resumed):
                if f is not None:
                    f.cancel()

    async def _message(self, conn, detector, msg):
        """Handles one message from the client; False once the stream has ended."""
        ws = conn.ws
        if msg.type == WSMsgType.BINARY:
            shortest, longest = (SAMPLE_RATE * 2 * ms // 1000 for ms in FRAME_MS_RANGE)
            if not shortest <= len(msg.data) <= longest or len(msg.data) % 2:
                await self._reject(conn, f"audio frames must hold {FRAME_MS_RANGE[0]} to {FRAME_MS_RANGE[1]} ms "
                                         f"of audio, got {len(msg.data)} bytes")
                return False
            if not conn.rate.take():
                await self._reject(conn, f"audio sent faster than {FRAMES_PER_SECOND} frames per second")
                return False
            conn.record["audio_bytes"] += len(msg.data)
            conn.record["audio_messages"] += 1
            totals = self.received[conn.record["lease_id"]]
            totals["audio_bytes"] += len(msg.data)
            totals["audio_messages"] += 1
            if len(conn.digests) < MAX_DIGESTS_KEPT:
                conn.digests.append(hashlib.blake2b(msg.data, digest_size=6).hexdigest())
            for event in list(detector.feed(msg.data)):
                await self._turn_event(conn, event)
            return True
        if msg.type == WSMsgType.TEXT:
            kind = ""
            try:
                kind = json.loads(msg.data).get("type", "")
            except (ValueError, AttributeError):
                pass
            if kind == "Terminate":
                for event in list(detector.finish()):
                    await self._turn_event(conn, event)
                conn.record["terminated"] = True
                conn.record["ended"] = "terminated"
                await conn.send({"type": "Termination", "audio_duration_seconds": detector.audio_ms // 1000,
                                 "session_duration_seconds": int(time.time() - conn.record["opened_at"])})
                await ws.close(code=1000)
                return False
            if kind == "ForceEndpoint":
                for event in list(detector.finish()):
                    await self._turn_event(conn, event)
            return True
        # close, error or the socket going away
        conn.record["ended"] = conn.record["ended"] or "client closed"
        return False

    async def _turn_event(self, conn, event):
        kind, steps, start_ms, end_ms = event
        if conn.line is None:
            conn.line = self.next_line(conn.record["lease_id"])
        speaker, text = conn.line
        words = text.split()
        final = kind == "final"
        if not final:
            # The transcript grows by a word per partial and completes only at the end of the turn.
            shown = unformatted(" ".join(words[:max(1, min(steps, len(words) - 1))]))
            if shown == conn.last_partial:
                return
            conn.last_partial = shown
            conn.record["partials"] += 1
        else:
            shown = text
            conn.record["turns"].append({"speaker": speaker, "text": text})
            conn.line = None
            conn.last_partial = ""
        formatting = conn.params.get("format_turns") == "true"
        if final and formatting and self.settings.format_resend:
            # The end of the turn in raw words first; the formatted text follows.
            await conn.send(self._turn_message(conn, speaker, unformatted(text), final=True, formatted=False,
                                               stretch=self._stretch(start_ms, end_ms)))
        formatted = final and (formatting or not self.settings.format_resend)
        if final and not formatted:
            shown = unformatted(text)
        msg = self._turn_message(conn, speaker, shown, final=final, formatted=formatted,
                                 stretch=self._stretch(start_ms, end_ms))
        if final:
            conn.turn_order += 1
        await conn.send(msg)

    def _stretch(self, start_ms, end_ms):
        return (start_ms, end_ms) if self.settings.word_timings else None

    @staticmethod
    def _turn_message(conn, speaker, shown, final, formatted, stretch=None):
        words = [{"text": w, "word_is_final": final} for w in shown.split()]
        if stretch and words:
            start, end = stretch
            step = max(0, end - start) / len(words)
            for i, w in enumerate(words):
                w["start"], w["end"] = int(start + i * step), int(start + (i + 1) * step)
        msg = {"type": "Turn", "turn_order": conn.turn_order, "turn_is_formatted": formatted, "end_of_turn": final,
               "transcript": shown, "end_of_turn_confidence": 0.95 if final else 0.1, "words": words}
        if conn.params.get("speaker_labels") == "true":
            msg["speaker_label"] = speaker or "UNKNOWN"
        return msg

    async def _send_burst_turn(self, conn, speaker, text):
        """Sends one final formatted turn; the wall-clock time of the send, or None
        when the socket is gone. The message is encoded before the clock is read, so
        the time covers only what a client waits for."""
        if conn.ws.closed:
            return None
        data = json.dumps(self._turn_message(conn, speaker, text, final=True, formatted=True))
        conn.turn_order += 1
        conn.record["turns"].append({"speaker": speaker, "text": text})
        stamp = time.time()
        try:
            await conn.ws.send_str(data)
        except (ConnectionResetError, RuntimeError):
            return None
        return stamp

    async def _ping_loop(self, conn):
        while not conn.ws.closed:
            await asyncio.sleep(self.settings.ping_interval)
            if conn.running.is_set() and not conn.ws.closed:
                try:
                    await conn.ws.ping(b"keepalive")
                except (ConnectionResetError, RuntimeError):
                    return

    async def shutdown(self, app):
        """Closes the open sockets (1001, going away) so the server can stop at once."""
        for conn in list(self.open):
            conn.record["ended"] = conn.record["ended"] or "server stopped"
            await conn.ws.close(code=1001, message=b"server shutdown")

    # ---- admin

    def _targets(self, body):
        lease_id = body.get("lease_id")
        return [c for c in self.open if not lease_id or c.record["lease_id"] == lease_id]

    def admin_routes(self):
        async def body_of(request):
            if not request.can_read_body:
                return {}
            try:
                data = await request.json()
            except ValueError:
                raise web.HTTPBadRequest(text="body must be JSON")
            if not isinstance(data, dict):
                raise web.HTTPBadRequest(text="body must be a JSON object")
            return data

        async def sessions(request):
            return web.json_response(self.sessions)

        async def received(request):
            return web.json_response(self.received)

        async def frames(request):
            return web.json_response([{"lease_id": lease_id, "digests": digests}
                                      for lease_id, digests in self.frame_logs])

        async def refuse(request):
            times = (await body_of(request)).get("times", 0)
            if not isinstance(times, int) or times < 0:
                raise web.HTTPBadRequest(text="times must be a whole number, 0 or more")
            self.refusing = times
            return web.json_response({"refusing": times})

        async def accept(request):
            self.refusing = None
            return web.json_response({"refusing": None})

        async def get_config(request):
            return web.json_response({**self.settings.as_dict(),
                                      "script": [f"{s}: {t}" if s else t for s, t in self.script_lines()]})

        async def set_config(request):
            body = await body_of(request)
            for key in Settings.KEYS:
                if key in body:
                    value = body[key]
                    if not isinstance(value, (int, float)) or value <= 0:
                        raise web.HTTPBadRequest(text=f"{key} must be a positive number")
                    setattr(self.settings, key, value)
            for switch in ("format_resend", "word_timings"):
                if switch in body:
                    if not isinstance(body[switch], bool):
                        raise web.HTTPBadRequest(text=f"{switch} must be true or false")
                    setattr(self.settings, switch, body[switch])
            if "script" in body:
                if not isinstance(body["script"], str):
                    raise web.HTTPBadRequest(text="script must be text")
                self.script = parse_script(body["script"])
            if body.get("rewind") or "script" in body:
                self.cursors.clear()
            return await get_config(request)

        def socket_command(action):
            async def handler(request):
                body = await body_of(request)
                affected = 0
                for conn in self._targets(body):
                    if await action(conn, body) is not False:
                        affected += 1
                return web.json_response({"affected": affected})
            return handler

        async def drop(conn, body):
            conn.record["ended"] = "dropped"
            conn.request.transport.abort()

        async def close(conn, body):
            await conn.commands.put(("close", {"code": int(body.get("code", 1011)),
                                               "reason": str(body.get("reason", ""))}))

        async def error(conn, body):
            return await conn.send({"type": "Error", "message": str(body.get("message", "internal error"))})

        async def terminate(conn, body):
            await conn.send({"type": "Termination", "audio_duration_seconds": conn.record["audio_bytes"] // 32000,
                             "session_duration_seconds": int(time.time() - conn.record["opened_at"])})
            await conn.commands.put(("close", {"code": 1000, "reason": ""}))

        async def burst(request):
            body = await body_of(request)
            count, interval_ms = body.get("count", 1), body.get("interval_ms", 20)
            if not isinstance(count, int) or not 1 <= count <= MAX_BURST_TURNS:
                raise web.HTTPBadRequest(text=f"count must be a whole number from 1 to {MAX_BURST_TURNS}")
            if not isinstance(interval_ms, (int, float)) or interval_ms < 0:
                raise web.HTTPBadRequest(text="interval_ms must be a number, 0 or more")
            targets = self._targets(body)
            sent = []
            for i in range(1, count + 1):
                for conn in targets:
                    stamp = await self._send_burst_turn(conn, ("A", "B")[(i - 1) % 2], f"Burst turn {i}.")
                    if stamp is not None:
                        sent.append({"text": f"Burst turn {i}.", "sent_at": stamp})
                if interval_ms and i < count:
                    await asyncio.sleep(interval_ms / 1000)
            return web.json_response({"affected": len(targets), "turns": sent})

        async def stall(conn, body):
            await conn.commands.put(("stall", {"seconds": body.get("seconds")}))

        async def resume(conn, body):
            conn.resume()

        return [
            web.get("/__admin/stt/sessions", sessions),
            web.get("/__admin/stt/received", received),
            web.get("/__admin/stt/frames", frames),
            web.post("/__admin/stt/refuse", refuse),
            web.post("/__admin/stt/accept", accept),
            web.post("/__admin/stt/terminate", socket_command(terminate)),
            web.get("/__admin/stt/config", get_config),
            web.post("/__admin/stt/config", set_config),
            web.post("/__admin/stt/drop", socket_command(drop)),
            web.post("/__admin/stt/close", socket_command(close)),
            web.post("/__admin/stt/error", socket_command(error)),
            web.post("/__admin/stt/stall", socket_command(stall)),
            web.post("/__admin/stt/burst", burst),
            web.post("/__admin/stt/resume", socket_command(resume)),
        ]


def setup(app, state):
    """Adds the proxy's WebSocket route and its admin routes to the API app.

    POST /__admin/reset also forgets the proxy's sessions, script and settings."""
    proxy = SttProxy(state)
    reset_state = state.reset

    def reset():
        reset_state()
        proxy.reset()

    state.reset = reset
    try:
        proxy.script_lines()
    except OSError as e:
        raise SystemExit(f"devcloud: cannot read the speech-to-text script: {e}")
    app.router.add_get("/v1/stt/ws/{lease}", proxy.handle)
    app.on_shutdown.append(proxy.shutdown)
    app.router.add_routes(proxy.admin_routes())
    return proxy
