"""The admin endpoint under /_admin/: test control outside the S3 namespace, loopback clients only."""

import json
import urllib.parse

from .model import ARCHIVE_STATUSES, Bucket
from .xmlutil import iso

FAULT_ACTIONS = ("500", "503", "reset", "latency")


class AdminError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def handle(h, method, raw_path, raw_query):
    from .server import is_loopback, json_body

    h.operation = None
    h.body_reader = None
    try:
        if not is_loopback(h.client_address[0]):
            raise AdminError(403, "the admin endpoint answers loopback clients only")
        try:
            body = json_body(h) if method in ("POST", "PUT") else {}
        except ValueError:
            raise AdminError(400, "request body is not JSON")
        if not isinstance(body, dict):
            raise AdminError(400, "request body must be a JSON object")
        parts = [urllib.parse.unquote(p) for p in raw_path.split("/")[2:] if p]
        query = dict(urllib.parse.parse_qsl(raw_query))
        status, result = route(h, method, parts, query, body)
    except AdminError as err:
        status, result = err.status, {"error": err.message}
    except (KeyError, TypeError, ValueError) as err:
        status, result = 400, {"error": f"bad admin request: {err}"}
    data = (json.dumps(result) + "\n").encode()
    h.send_response_only(status)
    for name, value in h.base_headers().items():
        h.send_header(name, value)
    h.send_header("Content-Type", "application/json")
    h.send_header("Content-Length", str(len(data)))
    h.end_headers()
    if method != "HEAD":
        h.wfile.write(data)


def route(h, method, parts, query, body):
    state = h.state
    server = h.server
    what = parts[0] if parts else ""
    if what == "health" and method == "GET":
        return 200, {"ok": True}
    if what == "reset" and method == "POST":
        with state.lock:
            state.clear()
            state.clock.offset = 0.0
            state.faults = []
            state.log = []
            state.restore_delay = server.default_restore_delay
            state.max_skew = server.default_max_skew
        server.create_initial_buckets()
        return 200, {"ok": True}
    if what == "clock":
        with state.lock:
            if method == "POST":
                if "set" in body:
                    target = body["set"]
                    if isinstance(target, str):
                        from .server import parse_iso_time
                        t = parse_iso_time(target)
                        if t is None:
                            raise AdminError(400, "clock set wants RFC 3339 UTC text or seconds since the epoch")
                        target = t
                    import time
                    state.clock.offset = float(target) - time.time()
                if "advance" in body:
                    state.clock.offset += float(body["advance"])
                if body.get("real"):
                    state.clock.offset = 0.0
            elif method != "GET":
                raise AdminError(405, "clock takes GET or POST")
            now = state.clock.now()
            return 200, {"now": iso(now), "epoch": now, "offset": state.clock.offset}
    if what == "config":
        with state.lock:
            if method == "POST":
                if "restore_delay" in body:
                    state.restore_delay = float(body["restore_delay"])
                if "max_skew" in body:
                    state.max_skew = float(body["max_skew"])
            return 200, {"restore_delay": state.restore_delay, "max_skew": state.max_skew}
    if what == "restores" and len(parts) == 2 and parts[1] == "complete" and method == "POST":
        return 200, {"completed": complete_restores(h, body)}
    if what == "buckets":
        return buckets(h, method, parts[1:], body)
    if what == "archive-status" and method == "POST":
        return 200, set_archive_status(h, body)
    if what == "faults":
        with state.lock:
            if method == "GET":
                return 200, {"faults": [dict(f) for f in state.faults]}
            if method == "DELETE":
                state.faults = []
                return 200, {"ok": True}
            if method == "POST":
                rules = body.get("faults", [body])
                for rule in rules:
                    state.faults.append(check_fault(rule))
                return 200, {"faults": [dict(f) for f in state.faults]}
    if what == "log":
        with state.lock:
            if method == "DELETE":
                state.log = []
                return 200, {"ok": True}
            if method == "GET":
                # Requests still in flight get a moment to finish and be logged (a long upload
                # on another connection is not waited for).
                state.recorded.wait_for(lambda: state.unrecorded == 0, timeout=2.0)
                entries = [dict(e) for e in state.log]
        for name in ("operation", "bucket", "key", "method"):
            if name in query:
                entries = [e for e in entries if e.get(name) == query[name]]
        return 200, {"requests": entries}
    raise AdminError(404, f"no admin resource {method} /{'/'.join(parts)}")


def check_fault(rule):
    action = str(rule.get("action", ""))
    if action not in FAULT_ACTIONS:
        raise AdminError(400, f"fault action must be one of {', '.join(FAULT_ACTIONS)}")
    out = {"operation": str(rule.get("operation", "*")), "action": action,
           "count": int(rule.get("count", -1 if action == "latency" else 1))}
    if out["count"] == 0:
        raise AdminError(400, "fault count must be positive, or -1 for every request")
    for name in ("bucket", "key_prefix"):
        if rule.get(name):
            out[name] = str(rule[name])
    if "after_bytes" in rule:
        out["after_bytes"] = int(rule["after_bytes"])
    if action == "latency":
        out["ms"] = float(rule.get("ms", 0))
    return out


def buckets(h, method, parts, body):
    state = h.state
    with state.lock:
        if not parts and method == "GET":
            return 200, {"buckets": [bucket_info(b) for b in sorted(state.buckets.values(), key=lambda b: b.name)]}
        if not parts and method == "POST":
            name = body["name"]
            flavour = body.get("flavour", "aws")
            if flavour not in ("aws", "b2"):
                raise AdminError(400, "flavour must be aws or b2")
            versioning = body.get("versioning", "Enabled")
            if versioning not in ("Enabled", "Suspended", None):
                raise AdminError(400, "versioning must be Enabled, Suspended or null")
            if name in state.buckets:
                raise AdminError(409, f"bucket {name} exists")
            b = Bucket(name, state.clock.now(), "Enabled" if flavour == "b2" else versioning, flavour)
            if "object_lock" in body and body["object_lock"] is not None:
                b.lock = check_lock(body["object_lock"])
                b.versioning = "Enabled"
            state.buckets[name] = b
            return 200, bucket_info(b)
        if len(parts) == 2 and parts[1] == "object-lock":
            b = state.buckets.get(parts[0])
            if b is None:
                raise AdminError(404, f"no bucket {parts[0]}")
            if method == "PUT":
                b.lock = check_lock(body)
                b.versioning = "Enabled"
            elif method == "DELETE":
                b.lock = None
            elif method != "GET":
                raise AdminError(405, "object-lock takes GET, PUT or DELETE")
            return 200, bucket_info(b)
    raise AdminError(404, "no such buckets resource")


def check_lock(body):
    mode = body.get("mode")
    if mode is None:
        return {}
    if mode not in ("GOVERNANCE", "COMPLIANCE"):
        raise AdminError(400, "object lock mode must be GOVERNANCE or COMPLIANCE")
    days, years = int(body.get("days", 0)), int(body.get("years", 0))
    if (days > 0) == (years > 0):
        raise AdminError(400, "a default retention needs exactly one of days or years, positive")
    return {"mode": mode, "days": days, "years": years}


def bucket_info(b):
    return {"name": b.name, "flavour": b.flavour, "versioning": b.versioning, "object_lock": b.lock}


def matching_versions(h, body):
    state = h.state
    bucket = body.get("bucket")
    key = body.get("key")
    version_id = body.get("version_id")
    for b in state.buckets.values():
        if bucket and b.name != bucket:
            continue
        for k, versions in b.objects.items():
            if key is not None and k != key:
                continue
            for v in versions:
                if version_id is not None and v.version_id != version_id:
                    continue
                yield b, v


def complete_restores(h, body):
    state = h.state
    done = []
    with state.lock:
        now = state.clock.now()
        for b, v in matching_versions(h, body):
            if v.restore and v.restore["ongoing"]:
                state.finish_restore(v, now)
                done.append({"bucket": b.name, "key": v.key, "version_id": v.version_id})
    return done


def set_archive_status(h, body):
    status = body.get("status")
    if status not in ARCHIVE_STATUSES + (None,):
        raise AdminError(400, f"status must be one of {', '.join(ARCHIVE_STATUSES)} or null")
    changed = []
    with h.state.lock:
        if not body.get("bucket") or body.get("key") is None:
            raise AdminError(400, "archive-status needs bucket and key")
        targets = list(matching_versions(h, body))
        if body.get("version_id") is None:
            targets = [(b, v) for b, v in targets if v is b.latest(v.key)]
        for b, v in targets:
            if v.delete_marker:
                continue
            if v.storage_class != "INTELLIGENT_TIERING":
                raise AdminError(409, "only INTELLIGENT_TIERING objects have an archive status")
            v.archive_status = status
            v.restore = None
            changed.append({"bucket": b.name, "key": v.key, "version_id": v.version_id})
    if not changed:
        raise AdminError(404, "no matching object")
    return {"changed": changed}
