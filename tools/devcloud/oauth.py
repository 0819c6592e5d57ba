"""OAuth side of the dev cloud: the device authorisation and token endpoints on
the API port (RFC 8628 and the refresh-token grant) and the approval page on
the web port where the user confirms a login code.
"""

import html
import secrets
import time

from aiohttp import web

CLIENT_ID = "velmorik"
DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"


def oauth_error(code, description, status=400):
    return web.json_response({"error": code, "error_description": description}, status=status)


def _user_code():
    alphabet = "BCDFGHJKLMNPQRSTVWXZ"
    raw = "".join(secrets.choice(alphabet) for _ in range(8))
    return raw[:4] + "-" + raw[4:]


async def _form(request):
    form = request.get("form")
    if form is None:
        form = dict(await request.post())
    return form


def api_routes(state):
    async def device_code(request):
        form = await _form(request)
        if form.get("client_id") != CLIENT_ID:
            return oauth_error("invalid_client", "unknown client", 401)
        code = secrets.token_urlsafe(32)
        user_code = _user_code()
        s = state.settings
        state.devices[code] = {"user_code": user_code, "expires_at": time.time() + s.device_expires_in,
                               "status": "approved" if s.auto_approve else "pending"}
        verify = f"{state.web_base}/device"
        return web.json_response({"device_code": code, "user_code": user_code, "verification_uri": verify,
                                  "verification_uri_complete": f"{verify}?user_code={user_code}",
                                  "expires_in": s.device_expires_in, "interval": s.device_interval})

    async def token(request):
        form = await _form(request)
        if form.get("client_id") != CLIENT_ID:
            return oauth_error("invalid_client", "unknown client", 401)
        grant = form.get("grant_type")
        if grant == DEVICE_GRANT:
            device = state.devices.get(form.get("device_code", ""))
            if device is None:
                return oauth_error("invalid_grant", "unknown device code")
            if device["expires_at"] <= time.time():
                return oauth_error("expired_token", "the login code has expired")
            if device["status"] == "denied":
                return oauth_error("access_denied", "the user refused the login")
            if device["status"] != "approved":
                return oauth_error("authorization_pending", "waiting for the user to approve")
            del state.devices[form["device_code"]]
            return web.json_response(state.issue_tokens())
        if grant == "refresh_token":
            refresh = form.get("refresh_token", "")
            if refresh not in state.refresh_tokens:
                return oauth_error("invalid_grant", "refresh token is not valid")
            return web.json_response(state.issue_tokens(refresh))
        return oauth_error("unsupported_grant_type", f"grant type {grant!r} is not supported")

    return [web.post("/oauth/device/code", device_code), web.post("/oauth/token", token)]


def decide(state, user_code, approve):
    """Approves or denies the pending login with this code; False when none matches."""
    wanted = user_code.strip().upper()
    for device in state.devices.values():
        if device["user_code"] == wanted and device["status"] == "pending" and device["expires_at"] > time.time():
            device["status"] = "approved" if approve else "denied"
            return True
    return False


# Said on every page: a newcomer who speaks and sees lines of a script must not
# take the app for broken.
_STAND_IN = """<div style="border: 1px solid #c90; background: #fff8e6; padding: 0.5em 1em">
<p><b>This is the local stand-in for the Velmora cloud, not the real service.</b>
Its transcription does not recognise speech: it splits what it hears into turns
by voice activity and answers each turn with the next line of a script
(<code>tools/devcloud/stt_script.txt</code>, or <code>devcloud.py --stt-script FILE</code>).</p>
<p>To transcribe real speech, use a build that talks to the real service: the
package (<code>scripts/package</code>), or a developer build in a folder of its own,
<code>BUILD_DIR=build-cloud CMAKE_ARGS="-DVELMORA_BAKED_API=https://app.velmora.io
-DVELMORA_BAKED_WEB=https://app.velmora.io" scripts/run</code>.</p>
</div>"""

_PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Velmora (dev) - connect a device</title></head>
<body style="font-family: sans-serif; max-width: 32em; margin: 3em auto">
<h1>Connect Velmora Live</h1>
{body}
""" + _STAND_IN + """
</body></html>"""


def web_routes(state):
    async def device_page(request):
        code = html.escape(request.query.get("user_code", ""))
        body = (f'<p>Signed in as <b>{html.escape(state.settings.username)}</b>. Enter the code shown by the app.</p>'
                f'<form method="post" action="/device"><input name="user_code" value="{code}" autofocus> '
                '<button name="decision" value="approve">Approve</button> '
                '<button name="decision" value="deny">Deny</button></form>')
        return web.Response(text=_PAGE.format(body=body), content_type="text/html")

    async def device_decision(request):
        form = await request.post()
        approve = form.get("decision") != "deny"
        if decide(state, form.get("user_code", ""), approve):
            msg = "Device connected. You can return to Velmora Live." if approve else "Login refused."
            return web.Response(text=_PAGE.format(body=f"<p>{msg}</p>"), content_type="text/html")
        return web.Response(status=404, content_type="text/html",
                            text=_PAGE.format(body='<p>Unknown or expired code. <a href="/device">Try again</a>.</p>'))

    async def interview_page(request):
        iid = html.escape(request.match_info["id"])
        return web.Response(text=_PAGE.format(body=f"<p>Interview {iid}</p>"), content_type="text/html")

    async def index(request):
        raise web.HTTPFound("/device")

    return [web.get("/", index), web.get("/device", device_page), web.post("/device", device_decision),
            web.get("/research/interview/{id}", interview_page)]
