"""In-memory state of the dev cloud: one account, its tokens, device logins,
folders, question packs, interviews and live-session leases.

Other modules of the dev cloud (the REST handlers, the admin API and the
speech-to-text proxy) share one State object; everything runs on one event
loop, so no locking is needed.
"""

import secrets
import time
from datetime import datetime, timezone


def now_iso(ts=None):
    """RFC 3339 in UTC with milliseconds, the form the service writes."""
    dt = datetime.fromtimestamp(ts if ts is not None else time.time(), tz=timezone.utc)
    return dt.strftime("%Y-%m-%dT%H:%M:%S.") + f"{dt.microsecond // 1000:03d}Z"


def new_id(prefix):
    return prefix + secrets.token_hex(8)


class Settings:
    """What tests may change through /__admin/config."""

    def __init__(self, auto_approve=False):
        self.auto_approve = auto_approve
        self.access_ttl = 3600          # seconds an access token lives
        self.device_expires_in = 600    # seconds a device login code lives
        self.device_interval = 5        # polling interval given to the client
        self.lease_seconds = 300        # length of a paid live-session lease
        self.renew_after_seconds = 240  # when the desktop should renew
        self.rotate_refresh = False     # issue a new refresh token on each refresh
        self.username = "dev-researcher"
        self.plan = "Team"

    KEYS = ("auto_approve", "access_ttl", "device_expires_in", "device_interval", "lease_seconds",
            "renew_after_seconds", "rotate_refresh", "username", "plan")

    def as_dict(self):
        return {k: getattr(self, k) for k in self.KEYS}

    def update(self, values):
        unknown = [k for k in values if k not in self.KEYS]
        if unknown:
            raise ValueError(f"unknown settings: {', '.join(unknown)}")
        for k, v in values.items():
            setattr(self, k, v)


class State:
    def __init__(self, api_port, web_port, auto_approve=False):
        self.api_port = api_port
        self.web_port = web_port
        self.settings = Settings(auto_approve)
        self.reset()

    # ---- addresses

    @property
    def api_base(self):
        return f"http://127.0.0.1:{self.api_port}"

    @property
    def web_base(self):
        return f"http://localhost:{self.web_port}"

    @property
    def stt_ws_url(self):
        return f"ws://127.0.0.1:{self.api_port}/v1/stt/ws"

    @property
    def llm_base_url(self):
        return f"{self.api_base}/v1/llm"

    def reset(self):
        """Forgets everything the service has issued or received (not the settings)."""
        auto = self.settings.auto_approve if hasattr(self, "settings") else False
        self.settings = Settings(auto)
        self.access_tokens = {}   # access token -> expiry (epoch seconds)
        self.refresh_tokens = set()
        self.devices = {}         # device code -> {"user_code", "expires_at", "status"}
        self.folders = {}         # id -> folder record
        self.packs = {}           # folder id -> {"questions", "version", "guide"}
        self.interviews = []      # interview records, oldest first
        self.interview_texts = {} # interview id -> the description and notes it was created with
        # Live-session leases by credential (the "lease_token" handed out):
        # {"id", "client_session_id", "status", "expires_at", "access_token"}.
        self.leases = {}
        self.requests = []        # what the API received, oldest first
        self.uploads = []         # parsed multipart uploads
        self.faults = []          # armed faults, see faults.py
        self.live_sync_switches = None  # see live_sync_admin.py

    # ---- tokens

    def issue_tokens(self, refresh_token=None):
        access = "at_" + secrets.token_urlsafe(24)
        self.access_tokens[access] = time.time() + self.settings.access_ttl
        if refresh_token is None or self.settings.rotate_refresh:
            if refresh_token is not None:
                self.refresh_tokens.discard(refresh_token)
            refresh_token = "rt_" + secrets.token_urlsafe(24)
            self.refresh_tokens.add(refresh_token)
        return {"access_token": access, "refresh_token": refresh_token,
                "token_type": "Bearer", "expires_in": self.settings.access_ttl}

    def access_token_valid(self, token):
        exp = self.access_tokens.get(token)
        return exp is not None and exp > time.time()

    @staticmethod
    def bearer(header):
        if header and header[:7].lower() == "bearer ":
            return header[7:].strip()
        return ""

    # ---- leases

    def open_lease(self, client_session_id, access_token):
        credential = "lt_" + secrets.token_urlsafe(24)
        lease = {"id": new_id("ls_"), "client_session_id": client_session_id, "status": "active",
                 "expires_at": time.time() + self.settings.lease_seconds, "access_token": access_token,
                 "tokens_charged": 1}
        self.leases[credential] = lease
        return credential, lease

    def lease_by_id(self, lease_id):
        for credential, lease in self.leases.items():
            if lease["id"] == lease_id:
                return credential, lease
        return None, None

    @staticmethod
    def lease_is_open(lease):
        """Active and not yet expired; an expired lease is marked so on the way."""
        if lease["status"] == "active" and lease["expires_at"] <= time.time():
            lease["status"] = "expired"
        return lease["status"] == "active"

    def stt_ws_url_of(self, lease):
        """Each lease has its own proxy address; sockets are accepted only there."""
        return f"{self.stt_ws_url}/{lease['id']}"

    def lease_record(self, credential, lease):
        return {"id": lease["id"], "client_session_id": lease["client_session_id"], "status": lease["status"],
                "lease_until": now_iso(lease["expires_at"]), "pack_minutes": self.settings.lease_seconds // 60,
                "tokens_charged": lease["tokens_charged"], "llm_base_url": self.llm_base_url,
                "stt_ws_url": self.stt_ws_url_of(lease),
                "renew_after": now_iso(lease["expires_at"] - self.settings.lease_seconds
                                       + self.settings.renew_after_seconds),
                "lease_token": credential}
