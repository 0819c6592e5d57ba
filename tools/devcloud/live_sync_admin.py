"""Admin switches and seeding for the dev cloud's live-sync API, so tests can
stage what the service would hold and how it would answer:

  GET  /__admin/folders           every folder, deleted ones included
  POST /__admin/folders           seed a folder {"name", "deleted": false, "questions": [...], "version": 0}
  POST /__admin/interviews        seed interviews {"count": 250, "folder_id": null, "live_source_id": null,
                                  "title": "Interview"}; numbered titles when count > 1
  GET|POST /__admin/live-sync     switches {"available": true, "folder_name_conflict": false,
                                  "version_conflict": false, "fail_snapshot_offset": null}

With "available" false the server answers every /api/live-sync/ request with a
404 HTML page, as a server that predates the API does. The two conflict
switches answer every folder creation or question-pack replacement with 409
until they are turned off. "fail_snapshot_offset" answers snapshot pages at that
offset with 503, so a pull fails part-way.
"""

from aiohttp import web

from admin import _body
from faults import CANNED
from state import new_id, now_iso

DEFAULTS = {"available": True, "folder_name_conflict": False, "version_conflict": False,
            "fail_snapshot_offset": None}

# The answer of a server that predates the API, as the "unavailable_html" fault gives it.
_, _, NOT_FOUND_PAGE = CANNED["unavailable_html"]


def switches(state):
    if not hasattr(state, "live_sync_switches") or state.live_sync_switches is None:
        state.live_sync_switches = dict(DEFAULTS)
    return state.live_sync_switches


def _conflict(code, message):
    return web.json_response({"code": code, "message": message}, status=409)


def middleware(state):
    @web.middleware
    async def live_sync_switches(request, handler):
        path = request.path
        if not path.startswith("/api/live-sync/"):
            return await handler(request)
        s = switches(state)
        if not s["available"]:
            return web.Response(status=404, text=NOT_FOUND_PAGE, content_type="text/html")
        if s["folder_name_conflict"] and request.method == "POST" and path == "/api/live-sync/folders":
            return _conflict("FOLDER_NAME_CONFLICT", "a folder with this name already exists")
        if s["version_conflict"] and request.method == "PUT" and path.endswith("/question-pack"):
            return _conflict("VERSION_CONFLICT", "question pack version conflict")
        if (path == "/api/live-sync/snapshot" and s["fail_snapshot_offset"] is not None
                and request.query.get("offset") == str(s["fail_snapshot_offset"])):
            return web.json_response({"code": "UNAVAILABLE", "message": "snapshot store is busy"}, status=503)
        return await handler(request)

    return live_sync_switches


def routes(state):
    async def list_folders(request):
        return web.json_response(list(state.folders.values()))

    async def seed_folder(request):
        body = await _body(request)
        name = body.get("name")
        if not isinstance(name, str):
            raise web.HTTPBadRequest(text="name is required")
        stamp = now_iso()
        folder = {"id": body.get("id") or new_id("fld_"), "name": name, "created_at": stamp, "updated_at": stamp}
        if body.get("deleted"):
            folder["deleted_at"] = stamp
        state.folders[folder["id"]] = folder
        if "questions" in body:
            state.packs[folder["id"]] = {"questions": body["questions"], "version": body.get("version", 1),
                                         "guide": None}
        return web.json_response(folder, status=201)

    async def seed_interviews(request):
        body = await _body(request)
        count = body.get("count", 1)
        if not isinstance(count, int) or count < 1:
            raise web.HTTPBadRequest(text="count must be a positive integer")
        title = body.get("title", "Interview")
        added = []
        for n in range(count):
            iid = new_id("int_")
            stamp = now_iso()
            added.append({"id": iid, "title": f"{title} {n + 1}" if count > 1 else title, "status": "ready",
                          "folder_id": body.get("folder_id"), "live_source_id": body.get("live_source_id"),
                          "source_type": "seeded", "created_at": stamp, "updated_at": stamp,
                          "web_url": f"{state.web_base}/research/interview/{iid}"})
        state.interviews.extend(added)
        return web.json_response(added, status=201)

    async def get_switches(request):
        return web.json_response(switches(state))

    async def set_switches(request):
        body = await _body(request)
        unknown = [k for k in body if k not in DEFAULTS]
        offset = body.get("fail_snapshot_offset")
        flags = [v for k, v in body.items() if k != "fail_snapshot_offset"]
        if unknown or not all(isinstance(v, bool) for v in flags) or not (offset is None or isinstance(offset, int)):
            raise web.HTTPBadRequest(text=f"switches: {', '.join(DEFAULTS)} (booleans; the offset an integer or null)")
        switches(state).update(body)
        return web.json_response(switches(state))

    return [
        web.get("/__admin/folders", list_folders),
        web.post("/__admin/folders", seed_folder),
        web.post("/__admin/interviews", seed_interviews),
        web.get("/__admin/live-sync", get_switches),
        web.post("/__admin/live-sync", set_switches),
    ]
