"""Admin API of the dev cloud (/__admin/ on the API port), for tests and
developers: health, reset, settings, fault injection, device-login decisions,
direct token issue, and what the service received.
"""

import json

from aiohttp import web

import faults
import oauth


async def _body(request):
    if not request.can_read_body:
        return {}
    try:
        data = await request.json()
    except json.JSONDecodeError:
        raise web.HTTPBadRequest(text="body must be JSON")
    if not isinstance(data, dict):
        raise web.HTTPBadRequest(text="body must be a JSON object")
    return data


def routes(state):
    async def health(request):
        return web.json_response({"ok": True, "api_port": state.api_port, "web_port": state.web_port})

    async def reset(request):
        state.reset()
        return web.json_response({"ok": True})

    async def get_config(request):
        return web.json_response(state.settings.as_dict())

    async def set_config(request):
        try:
            state.settings.update(await _body(request))
        except ValueError as e:
            raise web.HTTPBadRequest(text=str(e))
        return web.json_response(state.settings.as_dict())

    async def add_fault(request):
        try:
            fault = faults.validate(await _body(request))
        except ValueError as e:
            raise web.HTTPBadRequest(text=str(e))
        state.faults.append(fault)
        return web.json_response({"ok": True, "armed": len(state.faults)})

    async def list_faults(request):
        return web.json_response(state.faults)

    async def clear_faults(request):
        state.faults.clear()
        return web.json_response({"ok": True})

    async def requests(request):
        wanted = request.query.get("path")
        return web.json_response([r for r in state.requests if not wanted or r["path"] == wanted])

    async def clear_requests(request):
        state.requests.clear()
        state.uploads.clear()
        return web.json_response({"ok": True})

    async def uploads(request):
        return web.json_response(state.uploads)

    async def question_packs(request):
        return web.json_response(state.packs)

    async def leases(request):
        # Credentials stay inside the service; tests see the lease records.
        return web.json_response([dict(lease, access_token=None) for lease in state.leases.values()])

    async def interviews(request):
        # Each with the description and notes it was created with, which the cloud's pages never list.
        return web.json_response([dict(i, **state.interview_texts.get(i["id"], {})) for i in state.interviews])

    def decision(approve):
        async def handler(request):
            code = (await _body(request)).get("user_code", "")
            if not code and len(state.devices) == 1:
                code = next(iter(state.devices.values()))["user_code"]
            if not oauth.decide(state, code, approve):
                raise web.HTTPNotFound(text="no pending login with that code")
            return web.json_response({"ok": True})
        return handler

    async def issue_tokens(request):
        """A connected account without the device flow: a fresh token pair."""
        return web.json_response(state.issue_tokens())

    async def expire_tokens(request):
        """Ends every access token's life now, as a revocation does: the service then
        refuses them (401) whatever expiry the client was told; refresh tokens stay valid."""
        for token in state.access_tokens:
            state.access_tokens[token] = 0
        return web.json_response({"expired": len(state.access_tokens)})

    return [
        web.get("/__admin/health", health),
        web.post("/__admin/reset", reset),
        web.get("/__admin/config", get_config),
        web.post("/__admin/config", set_config),
        web.get("/__admin/faults", list_faults),
        web.post("/__admin/faults", add_fault),
        web.delete("/__admin/faults", clear_faults),
        web.get("/__admin/requests", requests),
        web.delete("/__admin/requests", clear_requests),
        web.get("/__admin/uploads", uploads),
        web.get("/__admin/question-packs", question_packs),
        web.get("/__admin/leases", leases),
        web.get("/__admin/interviews", interviews),
        web.post("/__admin/device/approve", decision(True)),
        web.post("/__admin/device/deny", decision(False)),
        web.post("/__admin/tokens", issue_tokens),
        web.post("/__admin/tokens/expire", expire_tokens),
    ]
