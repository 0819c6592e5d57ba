"""Fault injection and request recording for the dev cloud's API port.

A fault is armed through POST /__admin/faults and answers the next matching
request(s) instead of (or before) the real handler. Every request outside
/__admin/ is recorded so tests can check paths, headers and bodies.
"""

import asyncio
import json
from urllib.parse import parse_qsl

from aiohttp import web

# Canned answers by fault kind: (status, content type, body).
CANNED = {
    "unavailable": (404, "text/plain; charset=utf-8", "404 page not found\n"),
    "unavailable_html": (404, "text/html; charset=utf-8",
                         "<!DOCTYPE html><html><head><title>404</title></head>"
                         "<body><h1>Not Found</h1></body></html>"),
    "invalid_grant": (400, "application/json",
                      json.dumps({"error": "invalid_grant", "error_description": "refresh token revoked"})),
    "version_conflict": (409, "application/json",
                         json.dumps({"code": "VERSION_CONFLICT", "message": "question pack version conflict"})),
    "folder_name_conflict": (409, "application/json",
                             json.dumps({"code": "FOLDER_NAME_CONFLICT",
                                         "message": "a folder with this name already exists"})),
}

KINDS = ("status", "json", "slow", "drop") + tuple(CANNED)


def validate(fault):
    kind = fault.get("kind")
    if kind not in KINDS:
        raise ValueError(f"kind must be one of {', '.join(KINDS)}")
    if not isinstance(fault.get("path", ""), str) or not fault.get("path"):
        raise ValueError("path is required (exact, or a prefix ending in *)")
    fault.setdefault("times", 1)  # 0: until cleared
    return fault


def _matches(fault, request):
    pattern = fault["path"]
    path = request.path
    if pattern.endswith("*"):
        if not path.startswith(pattern[:-1]):
            return False
    elif path != pattern:
        return False
    method = fault.get("method")
    if method and method.upper() != request.method:
        return False
    grant = fault.get("grant_type")
    return not grant or grant == request.get("form", {}).get("grant_type")


def _take(state, request):
    for fault in state.faults:
        if _matches(fault, request):
            if fault["times"] > 0:
                fault["times"] -= 1
                if fault["times"] == 0:
                    state.faults.remove(fault)
            return fault
    return None


async def _record(state, request):
    entry = {"method": request.method, "path": request.raw_path.split("?", 1)[0],
             "query": request.query_string, "content_type": request.headers.get("Content-Type", ""),
             "accept": request.headers.get("Accept", ""),
             "authorization": request.headers.get("Authorization", ""),
             "lease": request.headers.get("X-Velmora-Lease", ""),
             "chunked": "chunked" in request.headers.get("Transfer-Encoding", "").lower()}
    ctype = request.content_type
    if ctype != "multipart/form-data" and request.can_read_body:
        raw = await request.read()
        entry["body"] = raw.decode("utf-8", "replace")
        if ctype == "application/x-www-form-urlencoded":
            request["form"] = dict(parse_qsl(entry["body"], keep_blank_values=True))
            entry["form"] = request["form"]
    state.requests.append(entry)


def middleware(state):
    @web.middleware
    async def faults_and_recording(request, handler):
        if request.path.startswith("/__admin/"):
            return await handler(request)
        await _record(state, request)
        fault = _take(state, request)
        if fault is None:
            return await handler(request)
        kind = fault["kind"]
        if kind == "slow":
            await asyncio.sleep(fault.get("delay_ms", 1000) / 1000)
            return await handler(request)
        if kind == "drop":
            # Close the socket without an answer, as a crashed server would.
            request.transport.abort()
            raise asyncio.CancelledError()
        if kind in CANNED:
            status, ctype, body = CANNED[kind]
            status = fault.get("status", status)
        elif kind == "json":
            status, ctype, body = fault.get("status", 200), "application/json", json.dumps(fault.get("body"))
        else:  # "status": any code with an optional text body
            status, ctype, body = fault.get("status", 500), fault.get("content_type", "text/plain"), \
                fault.get("body", "")
        return web.Response(status=status, body=body.encode(), content_type=ctype.split(";")[0],
                            charset="utf-8" if "charset" in ctype else None)

    return faults_and_recording
