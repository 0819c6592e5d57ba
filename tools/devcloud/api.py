"""The dev cloud's REST API: account, live-sync folders and snapshot, question
packs and guides, interviews and uploads, live-session leases and the
chat-completions proxy. Every /api/ and /v1/llm/ request needs a valid bearer
access token.
"""

import hashlib
import json
import time

from aiohttp import web

from state import new_id, now_iso


def api_error(status, code, message):
    return web.json_response({"code": code, "message": message}, status=status)


def _unauthorized():
    return web.json_response({"error": "invalid_token", "error_description": "access token is missing or expired"},
                             status=401)


async def _json_body(request):
    try:
        return await request.json()
    except (json.JSONDecodeError, UnicodeDecodeError):
        return None


def routes(state):
    def authorized(handler):
        async def check(request):
            token = state.bearer(request.headers.get("Authorization", ""))
            if not state.access_token_valid(token):
                return _unauthorized()
            request["access_token"] = token
            return await handler(request)
        return check

    def folder_or_404(request):
        return state.folders.get(request.match_info["id"])

    def not_found():
        return api_error(404, "NOT_FOUND", "folder missing")

    def pack_of(folder_id):
        return state.packs.setdefault(folder_id, {"questions": [], "version": 0, "guide": None})

    def interview_record(iid, status, web_url=True):
        rec = {"id": iid, "status": status}
        if web_url:
            rec["web_url"] = f"{state.web_base}/research/interview/{iid}"
        return rec

    # ---- account and snapshot

    async def account(request):
        return web.json_response({"username": state.settings.username, "plan": state.settings.plan})

    async def snapshot(request):
        try:
            limit = int(request.query.get("limit", "100"))
            offset = int(request.query.get("offset", "0"))
        except ValueError:
            return api_error(400, "BAD_REQUEST", "limit and offset must be integers")
        limit = max(1, min(limit, 500))
        offset = max(0, offset)
        page = state.interviews[offset:offset + limit]
        active = [f for f in state.folders.values() if not f.get("deleted_at")]
        deleted = [f for f in state.folders.values() if f.get("deleted_at")]
        packs = [{"folder_id": fid, "questions": p["questions"], "version": p["version"]}
                 for fid, p in state.packs.items() if fid in state.folders and not state.folders[fid].get("deleted_at")]
        return web.json_response({"active_folders": active, "deleted_folders": deleted, "interviews": page,
                                  "total_interviews": len(state.interviews), "limit": limit, "offset": offset,
                                  "has_more": offset + len(page) < len(state.interviews), "question_packs": packs})

    # ---- folders

    def name_taken(name, except_id=None):
        return any(f["name"] == name and not f.get("deleted_at") and f["id"] != except_id
                   for f in state.folders.values())

    async def create_folder(request):
        body = await _json_body(request)
        name = (body or {}).get("name", "") if isinstance(body, dict) else ""
        if not isinstance(name, str) or not name.strip():
            return api_error(400, "VALIDATION_ERROR", "name is required")
        if name_taken(name):
            return api_error(409, "FOLDER_NAME_CONFLICT", "a folder with this name already exists")
        stamp = now_iso()
        folder = {"id": new_id("fld_"), "name": name, "created_at": stamp, "updated_at": stamp}
        if body.get("description") is not None:
            folder["description"] = body["description"]
        state.folders[folder["id"]] = folder
        return web.json_response(folder, status=201)

    async def rename_folder(request):
        folder = folder_or_404(request)
        if folder is None:
            return not_found()
        body = await _json_body(request)
        name = body.get("name", "") if isinstance(body, dict) else ""
        if not isinstance(name, str) or not name.strip():
            return api_error(400, "VALIDATION_ERROR", "name is required")
        if name_taken(name, folder["id"]):
            return api_error(409, "FOLDER_NAME_CONFLICT", "a folder with this name already exists")
        folder["name"] = name
        if "description" in body:
            folder["description"] = body["description"]
        folder["updated_at"] = now_iso()
        return web.json_response(folder)

    async def delete_folder(request):
        folder = folder_or_404(request)
        if folder is None:
            return not_found()
        folder["deleted_at"] = folder["updated_at"] = now_iso()
        return web.Response(status=204)

    async def restore_folder(request):
        folder = folder_or_404(request)
        if folder is None:
            return not_found()
        folder.pop("deleted_at", None)
        folder["updated_at"] = now_iso()
        return web.json_response(folder)

    # ---- question packs and guides

    async def get_pack(request):
        if folder_or_404(request) is None:
            return not_found()
        fid = request.match_info["id"]
        pack = pack_of(fid)
        return web.json_response({"folder_id": fid, "questions": pack["questions"], "version": pack["version"],
                                  "guide": pack["guide"]})

    async def replace_pack(request):
        if folder_or_404(request) is None:
            return not_found()
        body = await _json_body(request)
        if not isinstance(body, dict) or not isinstance(body.get("questions"), list):
            return api_error(400, "VALIDATION_ERROR", "questions must be an array")
        fid = request.match_info["id"]
        pack = pack_of(fid)
        if body.get("expected_version") != pack["version"]:
            return api_error(409, "VERSION_CONFLICT", "question pack version conflict")
        pack["questions"] = [{"id": str(q.get("id", "")), "text": str(q.get("text", ""))}
                             for q in body["questions"] if isinstance(q, dict)]
        pack["version"] += 1
        return web.json_response({"folder_id": fid, "questions": pack["questions"], "version": pack["version"],
                                  "guide": pack["guide"]})

    async def save_guide(request):
        if folder_or_404(request) is None:
            return not_found()
        guide = await _json_body(request)
        if not isinstance(guide, dict):
            return api_error(400, "VALIDATION_ERROR", "guide must be a JSON object")
        guide.setdefault("total_minutes", 0)
        pack_of(request.match_info["id"])["guide"] = guide
        return web.json_response({"guide": guide})

    # ---- interviews and uploads

    async def read_multipart(request):
        """Parses the multipart body part by part, keeping order, names and sizes."""
        reader = await request.multipart()
        parts = []
        async for part in reader:
            entry = {"name": part.name}
            if part.filename is not None:
                digest, size = hashlib.sha256(), 0
                while chunk := await part.read_chunk(65536):
                    digest.update(chunk)
                    size += len(chunk)
                entry.update(filename=part.filename, size=size, sha256=digest.hexdigest())
            else:
                entry["value"] = (await part.read()).decode("utf-8", "replace")
            parts.append(entry)
        upload = {"path": request.raw_path, "content_type": request.headers.get("Content-Type", ""),
                  "chunked": "chunked" in request.headers.get("Transfer-Encoding", "").lower(), "parts": parts}
        state.uploads.append(upload)
        return {p["name"]: p for p in parts}

    async def upload_live_sync(request):
        fields = await read_multipart(request)
        source = fields.get("live_source_id", {}).get("value", "")
        if not source or "audio" not in fields:
            return api_error(400, "VALIDATION_ERROR", "live_source_id and audio are required")
        stamp = now_iso()
        iid = new_id("int_")
        state.interviews.append({"id": iid, "title": fields.get("title", {}).get("value", "Live interview"),
                                 "status": "processing", "folder_id": fields.get("folder_id", {}).get("value"),
                                 "live_source_id": source, "source_type": "live_desktop", "created_at": stamp,
                                 "updated_at": stamp, "web_url": f"{state.web_base}/research/interview/{iid}"})
        return web.json_response(interview_record(iid, "processing"), status=201)

    async def list_folders(request):
        return web.json_response({"folders": [{"id": f["id"], "name": f["name"]}
                                              for f in state.folders.values() if not f.get("deleted_at")]})

    async def create_interview(request):
        body = await _json_body(request)
        if not isinstance(body, dict):
            return api_error(400, "VALIDATION_ERROR", "a JSON object is required")
        folder_id = body.get("folder_id")
        if folder_id is None and body.get("folder_name"):
            existing = [f for f in state.folders.values() if f["name"] == body["folder_name"]]
            if existing:
                folder_id = existing[0]["id"]
            else:
                stamp = now_iso()
                folder_id = new_id("fld_")
                state.folders[folder_id] = {"id": folder_id, "name": body["folder_name"], "created_at": stamp,
                                            "updated_at": stamp}
        stamp = now_iso()
        iid = new_id("int_")
        state.interviews.append({"id": iid, "title": body.get("title", ""), "status": "draft",
                                 "folder_id": folder_id, "live_source_id": None, "source_type": "import",
                                 "created_at": stamp, "updated_at": stamp,
                                 "web_url": f"{state.web_base}/research/interview/{iid}"})
        state.interview_texts[iid] = {"description": body.get("description", ""), "notes": body.get("notes", "")}
        return web.json_response(interview_record(iid, "draft"), status=201)

    async def import_copilot(request):
        iid = request.match_info["id"]
        await read_multipart(request)
        for interview in state.interviews:
            if interview["id"] == iid:
                interview["status"] = "processing"
                interview["updated_at"] = now_iso()
        # No "id" and no "web_url": the desktop fills both from what it asked for.
        return web.json_response({"status": "processing"})

    async def delete_interview(request):
        iid = request.match_info["id"]
        state.interviews[:] = [i for i in state.interviews if i["id"] != iid]
        return web.Response(status=204)

    # ---- live sessions and the chat-completions proxy

    async def create_live_session(request):
        body = await _json_body(request)
        csid = body.get("client_session_id", "") if isinstance(body, dict) else ""
        if not isinstance(csid, str) or not csid.strip():
            return api_error(400, "VALIDATION_ERROR", "client_session_id is required")
        credential, lease = state.open_lease(csid, request["access_token"])
        return web.json_response(state.lease_record(credential, lease), status=201)

    def lease_action(extend):
        async def handler(request):
            credential, lease = state.lease_by_id(request.match_info["lease"])
            if lease is None:
                return api_error(404, "LEASE_NOT_FOUND", "live session not found")
            if extend:
                if not state.lease_is_open(lease):
                    if lease["status"] == "expired":
                        return api_error(409, "LEASE_EXPIRED", "live session has expired")
                    return api_error(409, "LEASE_CLOSED", "live session is closed")
                lease["expires_at"] = time.time() + state.settings.lease_seconds
                lease["tokens_charged"] += 1
            else:
                lease["status"] = "closed"
                del state.leases[credential]
            return web.json_response(state.lease_record(credential, lease))
        return handler

    async def chat_completions(request):
        body = await _json_body(request)
        if not isinstance(body, dict):
            return api_error(400, "VALIDATION_ERROR", "a JSON object is required")
        lease = state.leases.get(request.headers.get("X-Velmora-Lease", ""))
        if lease is None:
            return api_error(403, "LEASE_REQUIRED", "an active live-session lease is required")
        messages = body.get("messages") or [{}]
        last = str(messages[-1].get("content", "")) if isinstance(messages[-1], dict) else ""
        return web.json_response({"id": new_id("chatcmpl_"), "object": "chat.completion", "model": body.get("model", "dev"),
                                  "choices": [{"index": 0, "finish_reason": "stop",
                                               "message": {"role": "assistant", "content": f"echo: {last}"}}]})

    a = authorized
    return [
        web.get("/api/live-sync/account", a(account)),
        web.get("/api/live-sync/snapshot", a(snapshot)),
        web.post("/api/live-sync/folders", a(create_folder)),
        web.put("/api/live-sync/folders/{id}", a(rename_folder)),
        web.delete("/api/live-sync/folders/{id}", a(delete_folder)),
        web.post("/api/live-sync/folders/{id}/restore", a(restore_folder)),
        web.get("/api/live-sync/folders/{id}/question-pack", a(get_pack)),
        web.put("/api/live-sync/folders/{id}/question-pack", a(replace_pack)),
        web.put("/api/live-sync/folders/{id}/guide", a(save_guide)),
        web.post("/api/live-sync/interviews", a(upload_live_sync)),
        web.get("/api/folders", a(list_folders)),
        web.post("/api/interviews", a(create_interview)),
        web.post("/api/interviews/{id}/import-copilot", a(import_copilot)),
        web.delete("/api/interviews/{id}", a(delete_interview)),
        web.post("/api/live-sessions", a(create_live_session)),
        web.post("/api/live-sessions/{lease}/renew", a(lease_action(True))),
        web.post("/api/live-sessions/{lease}/close", a(lease_action(False))),
        web.post("/v1/llm/chat/completions", a(chat_completions)),
    ]
