#!/usr/bin/python3
"""Velmora dev cloud: a local stand-in for the cloud service, for development
and tests. It serves the REST API, the device login and token grants and
live-session leases on the API port, the login approval page on the web port,
and an admin API under /__admin/ for fault injection and inspection.

Run with Debian's interpreter (python3-aiohttp):  /usr/bin/python3 tools/devcloud/devcloud.py
"""

import argparse
import asyncio
import logging
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from aiohttp import web  # noqa: E402

import admin  # noqa: E402
import api  # noqa: E402
import faults  # noqa: E402
import live_sync_admin  # noqa: E402
import oauth  # noqa: E402
from state import State  # noqa: E402

EPILOG = """admin API (API port):
  GET    /__admin/health               liveness and ports
  POST   /__admin/reset                forget tokens, folders, leases, faults, records
  GET    /__admin/config               current settings
  POST   /__admin/config               change settings: {"access_ttl": 10, "auto_approve": true,
                                       "device_expires_in": 600, "device_interval": 5,
                                       "lease_seconds": 300, "renew_after_seconds": 240,
                                       "rotate_refresh": false, "username": "...", "plan": "..."}
  POST   /__admin/faults               arm a fault for the next matching request(s):
                                       {"path": "/api/folders" or a prefix ending in "*",
                                        "method": "GET" (optional), "grant_type": "..." (optional,
                                        for /oauth/token), "times": 1 (0 = until cleared),
                                        "kind": one of
                                          status            {"status": 502, "body": "", "content_type": ...}
                                          json              {"status": 400, "body": {"error": "slow_down"}}
                                          unavailable       404 "404 page not found"
                                          unavailable_html  404 HTML page
                                          invalid_grant     400 {"error": "invalid_grant"}
                                          version_conflict  409 {"code": "VERSION_CONFLICT"}
                                          folder_name_conflict  409 {"code": "FOLDER_NAME_CONFLICT"}
                                          slow              {"delay_ms": 1000}, then the real answer
                                          drop              close the connection without an answer}
  GET|DELETE /__admin/faults           list or clear armed faults
  GET    /__admin/requests[?path=P]    requests received (method, raw path, query, headers, body)
  DELETE /__admin/requests             forget received requests and uploads
  GET    /__admin/uploads              multipart uploads: part names in order, file sizes, sha256
  GET    /__admin/question-packs       question packs and guides by folder id
  GET    /__admin/leases               live-session leases (without credentials)
  GET    /__admin/interviews           interviews, with the description and notes each was created with
  POST   /__admin/device/approve       approve a pending login {"user_code": "..."} (or the only one)
  POST   /__admin/device/deny          refuse it
  POST   /__admin/tokens               issue a token pair directly (a connected account)
  POST   /__admin/tokens/expire        end every access token's life now (refresh tokens stay valid)
  GET|POST /__admin/folders, POST /__admin/interviews, GET|POST /__admin/live-sync
                                       live-sync seeding and switches (see live_sync_admin.py)

The speech-to-text WebSocket proxy (stt_proxy.py, when present) adds its routes
to the API port."""


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--api-port", type=int, default=8080, help="port of the REST API and admin API (default 8080)")
    p.add_argument("--web-port", type=int, default=3001, help="port of the web app with the login page (default 3001)")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    p.add_argument("--auto-approve", action="store_true", help="approve every device login at once")
    p.add_argument("--quiet", action="store_true", help="no access log")
    p.add_argument("--parent-pid", type=int, default=0,
                   help="exit when this process is gone (tests pass their own pid, so a crashed test leaves nothing)")
    p.add_argument("--stt-script", default="",
                   help="script of the speech-to-text proxy, one \"speaker: text\" line per turn "
                        "(default: $DEVCLOUD_STT_SCRIPT, else tools/devcloud/stt_script.txt)")
    return p.parse_args(argv)


def build_apps(state):
    api_app = web.Application(middlewares=[faults.middleware(state), live_sync_admin.middleware(state)],
                              client_max_size=1024 ** 3)
    api_app.add_routes(oauth.api_routes(state) + api.routes(state) + admin.routes(state)
                       + live_sync_admin.routes(state))
    try:
        import stt_proxy
    except ImportError:
        stt_proxy = None
    if stt_proxy is not None:
        stt_proxy.setup(api_app, state)
    web_app = web.Application()
    web_app.add_routes(oauth.web_routes(state))
    return api_app, web_app


async def watch_parent(pid, stop):
    while True:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            stop.set()
            return
        await asyncio.sleep(1)


async def serve(args):
    state = State(args.api_port, args.web_port, auto_approve=args.auto_approve)
    state.stt_script = args.stt_script
    api_app, web_app = build_apps(state)
    runners = []
    for app, port in ((api_app, args.api_port), (web_app, args.web_port)):
        runner = web.AppRunner(app, access_log=None if args.quiet else logging.getLogger("aiohttp.access"))
        await runner.setup()
        await web.TCPSite(runner, args.host, port).start()
        runners.append(runner)
    print(f"devcloud: api http://{args.host}:{args.api_port}  web http://{args.host}:{args.web_port}", flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    if args.parent_pid:
        asyncio.create_task(watch_parent(args.parent_pid, stop))
    await stop.wait()
    for runner in runners:
        await runner.cleanup()


def main(argv=None):
    args = parse_args(argv if argv is not None else sys.argv[1:])
    logging.basicConfig(level=logging.INFO, format="%(message)s")
    try:
        asyncio.run(serve(args))
    except OSError as e:
        print(f"devcloud: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
