"""The HTTP side: request routing, S3 operations, fault injection and the request log."""

import base64
import hashlib
import ipaddress
import json
import os
import re
import socket
import struct
import threading
import time
import urllib.parse
from email.utils import parsedate_to_datetime
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import admin, auth
from .body import CHUNK, BodyReader, ConnectionDropped
from .errors import S3Error, no_such_bucket, no_such_key, not_implemented, precondition_failed
from .model import ARCHIVE_CLASSES, STORAGE_CLASSES, Bucket, Upload, Version, new_id, remove_file
from .xmlutil import document, el, esc, http_date, iso, parse, text, url_encode_if

MIN_PART_SIZE = 5 * 1024 * 1024
MAX_KEY_BYTES = 1024
_BUCKET_NAME = re.compile(r"^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$")
_EXTRA_HEADERS = ("Cache-Control", "Content-Disposition", "Content-Encoding", "Content-Language", "Expires")
_GRANT_HEADERS = {"x-amz-grant-read": "READ", "x-amz-grant-read-acp": "READ_ACP",
                  "x-amz-grant-write-acp": "WRITE_ACP", "x-amz-grant-full-control": "FULL_CONTROL"}
_GRANTEE_KINDS = {"id": "CanonicalUser", "uri": "Group", "emailaddress": "AmazonCustomerByEmail"}
_BODY_OPERATIONS = {"PutObject", "UploadPart"}


def operation_name(method, bucket, key, query, headers):
    q = query
    if bucket is None:
        return "ListBuckets" if method == "GET" else None
    if key is None:
        table = {
            "GET": [("versioning", "GetBucketVersioning"), ("object-lock", "GetObjectLockConfiguration"),
                    ("versions", "ListObjectVersions"), ("uploads", "ListMultipartUploads"),
                    ("location", "GetBucketLocation"), ("acl", "GetBucketAcl")],
            "PUT": [("versioning", "PutBucketVersioning"), ("object-lock", "PutObjectLockConfiguration")],
            "POST": [("delete", "DeleteObjects")],
        }
        for param, name in table.get(method, []):
            if param in q:
                return name
        if method == "GET":
            return "ListObjectsV2" if q.get("list-type") == "2" else "ListObjects"
        return {"PUT": "CreateBucket", "DELETE": "DeleteBucket", "HEAD": "HeadBucket"}.get(method)
    if method == "GET":
        if "uploadId" in q:
            return "ListParts"
        if "acl" in q:
            return "GetObjectAcl"
        if "tagging" in q:
            return "GetObjectTagging"
        return "GetObject"
    if method == "HEAD":
        return "HeadObject"
    if method == "PUT":
        if "partNumber" in q and "uploadId" in q:
            return "UploadPartCopy" if "x-amz-copy-source" in headers else "UploadPart"
        if "tagging" in q:
            return "PutObjectTagging"
        if "acl" in q:
            return None
        return "CopyObject" if "x-amz-copy-source" in headers else "PutObject"
    if method == "POST":
        if "uploads" in q:
            return "CreateMultipartUpload"
        if "uploadId" in q:
            return "CompleteMultipartUpload"
        if "restore" in q:
            return "RestoreObject"
        return None
    if method == "DELETE":
        if "uploadId" in q:
            return "AbortMultipartUpload"
        if "tagging" in q:
            return "DeleteObjectTagging"
        return "DeleteObject"
    return None


def quote_etag(etag):
    return f'"{etag}"'


def strip_etag(value):
    value = value.strip()
    if value.startswith("W/"):
        value = value[2:]
    return value.strip('"')


def etag_matches(header_value, etag):
    for item in header_value.split(","):
        item = item.strip()
        if item == "*" or strip_etag(item) == etag:
            return True
    return False


def parse_http_time(value):
    try:
        return parsedate_to_datetime(value).timestamp()
    except (TypeError, ValueError, IndexError):
        return None


def parse_iso_time(value):
    value = value.strip()
    for fmt in ("%Y-%m-%dT%H:%M:%S.%fZ", "%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%M:%S%z", "%Y-%m-%dT%H:%M:%S.%f%z"):
        try:
            from datetime import datetime, timezone
            dt = datetime.strptime(value, fmt)
            if dt.tzinfo is None:
                dt = dt.replace(tzinfo=timezone.utc)
            return dt.timestamp()
        except ValueError:
            continue
    return None


def parse_grants(headers):
    grants = []
    for header, permission in _GRANT_HEADERS.items():
        value = headers.get(header)
        if not value:
            continue
        for item in re.finditer(r'\s*([A-Za-z]+)\s*=\s*("(?:[^"\\]|\\.)*"|[^,]*)\s*(?:,|$)', value):
            kind = item.group(1).lower()
            grantee = item.group(2)
            if grantee.startswith('"'):
                grantee = re.sub(r"\\(.)", r"\1", grantee[1:-1])
            if kind not in _GRANTEE_KINDS:
                raise S3Error(400, "InvalidArgument", f"Invalid grantee type {item.group(1)}")
            grants.append((permission, _GRANTEE_KINDS[kind], grantee.strip()))
    return grants


class S3Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128
    allow_reuse_address = True

    def __init__(self, address, state, access_key, secret_key, initial_buckets):
        self.state = state
        self.access_key = access_key
        self.secret_key = secret_key
        self.owner_id = hashlib.sha256(("owner:" + access_key).encode()).hexdigest()
        self.initial_buckets = initial_buckets  # [(name, flavour)]
        self.request_counter = 0
        super().__init__(address, S3Handler)
        self.create_initial_buckets()

    def create_initial_buckets(self):
        with self.state.lock:
            for name, flavour in self.initial_buckets:
                self.state.buckets[name] = Bucket(name, self.state.clock.now(), "Enabled", flavour)

    def next_request_id(self):
        with self.state.lock:
            self.request_counter += 1
            return f"{self.request_counter:016X}"


class S3Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KelmorTestS3/1.0"
    sys_version = ""
    timeout = 600

    # -- plumbing ---------------------------------------------------------------------------------
    def log_message(self, format, *args):
        pass

    def handle_expect_100(self):
        # The interim answer is sent only when the body is really wanted, so that a request refused
        # early (bad signature, failed condition) does not make the client send its body.
        self.expect_pending = True
        return True

    def send_continue(self):
        if getattr(self, "expect_pending", False):
            self.expect_pending = False
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")

    def handle(self):
        try:
            super().handle()
        except (ConnectionDropped, ConnectionResetError, BrokenPipeError):
            self.close_connection = True

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass

    def drop_connection(self):
        """Cuts the connection with a reset, as a failing network would."""
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
        except OSError:
            pass

    def do_GET(self):
        self.dispatch("GET")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_POST(self):
        self.dispatch("POST")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def do_HEAD(self):
        self.dispatch("HEAD")

    @property
    def state(self):
        return self.server.state

    def now(self):
        return self.state.clock.now()

    def dispatch(self, method):
        self.method = method
        self.expect_pending = getattr(self, "expect_pending", False)
        self.bytes_out = 0
        self.status_sent = None
        self.fault_note = None
        self.body_reader = None
        self.request_id = self.server.next_request_id()
        raw_path, _, raw_query = self.path.partition("?")
        self.raw_path, self.raw_query = raw_path, raw_query
        self.query = {k: v[0] for k, v in urllib.parse.parse_qs(raw_query, keep_blank_values=True).items()}
        if raw_path.startswith("/_admin/") or raw_path == "/_admin":
            return admin.handle(self, method, raw_path, raw_query)

        parts = raw_path.lstrip("/").split("/", 1)
        self.bucket_name = urllib.parse.unquote(parts[0]) if parts[0] else None
        self.key = urllib.parse.unquote(parts[1]) if len(parts) > 1 and parts[1] else None
        self.operation = operation_name(method, self.bucket_name, self.key, self.query, self.headers)
        with self.state.lock:
            self.state.unrecorded += 1
        try:
            try:
                ctx = auth.verify(method, raw_path, raw_query, self.headers, self.server.access_key,
                                  self.server.secret_key, self.now(), self.state.max_skew)
                self.auth_ctx = ctx
                fault = self.take_fault()
                if self.operation is None:
                    raise S3Error(501, "NotImplemented", "A header you provided implies functionality that is not implemented")
                if self.key is not None and len(self.key.encode()) > MAX_KEY_BYTES:
                    raise S3Error(400, "KeyTooLongError", "Your key is too long")
                drop_after = None
                if fault is not None:
                    drop_after = self.apply_fault(fault)
                self.body_reader = BodyReader(self, ctx, drop_after)
                getattr(self, "op_" + self.operation)()
            except S3Error as err:
                self.send_error_xml(err)
            except (ConnectionDropped, ConnectionResetError, BrokenPipeError):
                raise
            except Exception:  # a server bug: answer 500 and keep the trace for whoever reads stderr
                import traceback
                traceback.print_exc()
                self.send_error_xml(S3Error(500, "InternalError", "We encountered an internal error. Please try again."))
        except ConnectionDropped:
            self.status_sent = "reset"
            self.close_connection = True
        except (ConnectionResetError, BrokenPipeError):
            self.status_sent = self.status_sent or "client-reset"
            self.close_connection = True
        finally:
            self.record()

    def record(self):
        reader = self.body_reader
        entry = {
            "time": iso(self.now()),
            "method": self.method,
            "path": self.raw_path,
            "query": self.raw_query,
            "operation": self.operation,
            "bucket": self.bucket_name,
            "key": self.key,
            "status": self.status_sent,
            "bytes_in": reader.received if reader else 0,
            "bytes_out": self.bytes_out,
        }
        if self.fault_note:
            entry["fault"] = self.fault_note
        with self.state.lock:
            self.state.log.append(entry)
            if len(self.state.log) > 100000:
                del self.state.log[:10000]
            self.state.unrecorded -= 1
            self.state.recorded.notify_all()

    # -- faults -----------------------------------------------------------------------------------
    def take_fault(self):
        """Sleeps for matching latency rules and returns the first matching failure rule, if any."""
        delay = 0.0
        chosen = None
        with self.state.lock:
            for rule in list(self.state.faults):
                if rule.get("operation", "*") not in ("*", self.operation):
                    continue
                if rule.get("bucket") and rule["bucket"] != self.bucket_name:
                    continue
                if rule.get("key_prefix") and not (self.key or "").startswith(rule["key_prefix"]):
                    continue
                action = rule["action"]
                if action == "latency":
                    delay += rule.get("ms", 0) / 1000.0
                elif chosen is None:
                    chosen = dict(rule)
                else:
                    continue
                if rule.get("count", -1) > 0:
                    rule["count"] -= 1
                    if rule["count"] == 0:
                        self.state.faults.remove(rule)
        if delay:
            time.sleep(delay)
        return chosen

    def apply_fault(self, rule):
        action = rule["action"]
        self.fault_note = action
        length = int(self.headers.get("Content-Length") or 0)
        if action in ("500", "503"):
            if length:
                BodyReader(self, self.auth_ctx).discard()
            if action == "500":
                raise S3Error(500, "InternalError", "We encountered an internal error. Please try again.")
            raise S3Error(503, "SlowDown", "Please reduce your request rate.")
        if action != "reset":
            raise S3Error(500, "InternalError", f"unknown fault action {action}")
        if self.operation == "GetObject":
            self.get_drop_after = rule.get("after_bytes")
            return None
        if length:
            after = rule.get("after_bytes")
            if after is None:
                after = length // 2
            self.send_continue()
            return min(after, length)
        self.drop_connection()
        raise ConnectionDropped()

    # -- answers ----------------------------------------------------------------------------------
    def base_headers(self):
        return {"x-amz-request-id": self.request_id, "x-amz-id-2": self.request_id,
                "Date": http_date(self.now()), "Server": self.server_version}

    def send_head(self, status, headers, length):
        self.send_response_only(status)
        merged = self.base_headers()
        merged.update(headers)
        merged["Content-Length"] = str(length)
        for name, value in merged.items():
            if value is not None:
                self.send_header(name, value)
        if self.body_reader is not None and not self.body_reader.consumed:
            self.settle_unread_body()
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.status_sent = status

    def settle_unread_body(self):
        reader = self.body_reader
        left = reader.raw_length - reader.received
        if left <= 0:
            return
        if left <= 1 << 20 and not self.expect_pending:
            try:
                reader.discard()
                return
            except S3Error:
                pass
        self.close_connection = True

    def send_bytes(self, status, headers=None, body=b"", content_type=None):
        headers = dict(headers or {})
        if content_type:
            headers["Content-Type"] = content_type
        self.send_head(status, headers, len(body))
        if self.method != "HEAD" and body:
            self.wfile.write(body)
            self.bytes_out += len(body)

    def send_xml(self, status, root, inner, headers=None):
        self.send_bytes(status, headers, document(root, inner), "application/xml")

    def send_error_xml(self, err):
        if self.status_sent is not None:
            # Headers are out already; the only honest signal left is to cut the connection.
            self.drop_connection()
            return
        body = b""
        headers = dict(err.headers)
        if self.method != "HEAD" and err.status != 304:
            fields = "".join(el(k, v) for k, v in err.fields.items())
            resource = self.raw_path
            body = (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error>{el("Code", err.code)}'
                    f'{el("Message", err.message)}{fields}{el("Resource", resource)}'
                    f'{el("RequestId", self.request_id)}</Error>').encode()
            headers["Content-Type"] = "application/xml"
        self.send_head(err.status, headers, len(body))
        if body:
            self.wfile.write(body)
            self.bytes_out += len(body)

    # -- lookups ----------------------------------------------------------------------------------
    def bucket(self, name=None):
        name = name or self.bucket_name
        b = self.state.buckets.get(name)
        if b is None:
            raise no_such_bucket(name)
        return b

    def is_b2(self, bucket):
        return bucket.flavour == "b2"

    def resolve(self, bucket, key, version_id, for_write=False):
        """The version a read names; raises the S3 error for a missing key, version or a delete marker."""
        now = self.now()
        if version_id is not None:
            v = bucket.find(key, version_id)
            if v is None:
                if bucket.objects.get(key) or version_id == "null":
                    raise S3Error(404, "NoSuchVersion", "The specified version does not exist.",
                                  Key=key, VersionId=version_id)
                raise S3Error(404, "NoSuchVersion", "The specified version does not exist.", Key=key,
                              VersionId=version_id)
            if v.delete_marker:
                raise S3Error(405, "MethodNotAllowed", "The specified method is not allowed against this resource.",
                              headers={"x-amz-delete-marker": "true", "x-amz-version-id": v.version_id,
                                       "Last-Modified": http_date(v.last_modified), "Allow": "DELETE"})
        else:
            v = bucket.latest(key)
            if v is None:
                raise no_such_key(key)
            if v.delete_marker:
                raise no_such_key(key, headers={"x-amz-delete-marker": "true", "x-amz-version-id": v.version_id})
        self.state.refresh_restore(v, now)
        return v

    def version_header(self, bucket, v):
        return v.version_id if bucket.versioning or v.version_id != "null" else None

    def object_headers(self, bucket, v):
        h = {"ETag": quote_etag(v.etag), "Last-Modified": http_date(v.last_modified),
             "Content-Type": v.content_type, "Accept-Ranges": "bytes"}
        vid = self.version_header(bucket, v)
        if vid:
            h["x-amz-version-id"] = vid
        h.update(v.extra_headers)
        for name, value in v.metadata.items():
            h["x-amz-meta-" + name] = value
        if v.storage_class != "STANDARD":
            h["x-amz-storage-class"] = v.storage_class
        if v.archive_status:
            h["x-amz-archive-status"] = v.archive_status
        if v.restore:
            if v.restore["ongoing"]:
                h["x-amz-restore"] = 'ongoing-request="true"'
            elif v.restore.get("expiry") is not None:
                h["x-amz-restore"] = f'ongoing-request="false", expiry-date="{http_date(v.restore["expiry"])}"'
            else:
                h["x-amz-restore"] = 'ongoing-request="false"'
        if v.tags:
            h["x-amz-tagging-count"] = str(len(v.tags))
        if v.lock_mode:
            h["x-amz-object-lock-mode"] = v.lock_mode
            h["x-amz-object-lock-retain-until-date"] = iso(v.lock_until)
        if v.legal_hold:
            h["x-amz-object-lock-legal-hold"] = v.legal_hold
        if v.parts_count:
            h["x-amz-mp-parts-count"] = str(v.parts_count)
        if (self.headers.get("x-amz-checksum-mode") or "").upper() == "ENABLED":
            for algo, value in v.checksums.items():
                h["x-amz-checksum-" + algo] = value
        return h

    def check_read_conditions(self, v):
        if_match = self.headers.get("If-Match")
        if_none = self.headers.get("If-None-Match")
        since = self.headers.get("If-Modified-Since")
        unmod = self.headers.get("If-Unmodified-Since")
        if if_match is not None:
            if not etag_matches(if_match, v.etag):
                raise precondition_failed("If-Match")
        elif unmod is not None:
            t = parse_http_time(unmod)
            if t is not None and int(v.last_modified) > t:
                raise precondition_failed("If-Unmodified-Since")
        not_modified = {"ETag": quote_etag(v.etag), "Last-Modified": http_date(v.last_modified)}
        if if_none is not None:
            if etag_matches(if_none, v.etag):
                raise S3Error(304, "NotModified", "Not Modified", headers=not_modified)
        elif since is not None:
            t = parse_http_time(since)
            if t is not None and int(v.last_modified) <= t:
                raise S3Error(304, "NotModified", "Not Modified", headers=not_modified)

    # -- service and bucket operations --------------------------------------------------------------
    def owner_xml(self):
        return f"<Owner>{el('ID', self.server.owner_id)}{el('DisplayName', self.server.access_key)}</Owner>"

    def op_ListBuckets(self):
        with self.state.lock:
            items = "".join(f"<Bucket>{el('Name', b.name)}{el('CreationDate', iso(b.created))}</Bucket>"
                            for b in sorted(self.state.buckets.values(), key=lambda b: b.name))
        self.send_xml(200, "ListAllMyBucketsResult", f"{self.owner_xml()}<Buckets>{items}</Buckets>")

    def op_CreateBucket(self):
        name = self.bucket_name
        if not _BUCKET_NAME.match(name) or ".." in name:
            raise S3Error(400, "InvalidBucketName", "The specified bucket is not valid.", BucketName=name)
        self.read_small_body()
        lock = (self.headers.get("x-amz-bucket-object-lock-enabled") or "").lower() == "true"
        with self.state.lock:
            if name in self.state.buckets:
                raise S3Error(409, "BucketAlreadyOwnedByYou",
                              "Your previous request to create the named bucket succeeded and you already own it.",
                              BucketName=name)
            b = Bucket(name, self.now())
            if lock:
                b.lock = {}
                b.versioning = "Enabled"
            self.state.buckets[name] = b
        self.send_bytes(200, {"Location": "/" + name})

    def op_DeleteBucket(self):
        with self.state.lock:
            b = self.bucket()
            if any(b.objects.values()) or b.uploads:
                raise S3Error(409, "BucketNotEmpty", "The bucket you tried to delete is not empty", BucketName=b.name)
            del self.state.buckets[b.name]
        self.send_bytes(204)

    def op_HeadBucket(self):
        with self.state.lock:
            self.bucket()
        self.send_bytes(200, {"x-amz-bucket-region": "us-east-1"})

    def op_GetBucketLocation(self):
        with self.state.lock:
            self.bucket()
        self.send_bytes(200, body=document("LocationConstraint", ""), content_type="application/xml")

    def op_GetBucketAcl(self):
        with self.state.lock:
            self.bucket()
        self.send_acl([])

    def op_GetBucketVersioning(self):
        with self.state.lock:
            b = self.bucket()
            status = el("Status", b.versioning) if b.versioning else ""
        self.send_xml(200, "VersioningConfiguration", status)

    def op_PutBucketVersioning(self):
        root = parse(self.read_small_body())
        status = text(root, "Status")
        if status not in ("Enabled", "Suspended"):
            raise S3Error(400, "MalformedXML", "The XML you provided was not well-formed or did not validate against our published schema")
        with self.state.lock:
            b = self.bucket()
            if self.is_b2(b):
                raise S3Error(501, "NotImplemented", "Versioning is always on and cannot be changed for this bucket")
            if b.lock is not None and status == "Suspended":
                raise S3Error(409, "InvalidBucketState",
                              "An Object Lock configuration is present on this bucket, so the versioning state cannot be changed.")
            b.versioning = status
        self.send_bytes(200)

    def op_GetObjectLockConfiguration(self):
        with self.state.lock:
            b = self.bucket()
            lock = None if b.lock is None else dict(b.lock)
        if lock is None:
            raise S3Error(404, "ObjectLockConfigurationNotFoundError",
                          "Object Lock configuration does not exist for this bucket", BucketName=self.bucket_name)
        self.send_xml(200, "ObjectLockConfiguration", lock_xml(lock))

    def op_PutObjectLockConfiguration(self):
        root = parse(self.read_small_body())
        if text(root, "ObjectLockEnabled") != "Enabled":
            raise S3Error(400, "MalformedXML", "ObjectLockEnabled must be Enabled")
        lock = {}
        retention = root.find("Rule/DefaultRetention")
        if retention is not None:
            lock = {"mode": text(retention, "Mode"), "days": int(text(retention, "Days", "0")),
                    "years": int(text(retention, "Years", "0"))}
            if lock["mode"] not in ("GOVERNANCE", "COMPLIANCE") or (lock["days"] > 0) == (lock["years"] > 0):
                raise S3Error(400, "MalformedXML", "A default retention needs a mode and either days or years")
        with self.state.lock:
            b = self.bucket()
            if b.lock is None and b.versioning != "Enabled":
                raise S3Error(409, "InvalidBucketState", "Versioning must be 'Enabled' on the bucket to apply a Object Lock configuration")
            b.lock = lock
        self.send_bytes(200)

    # -- listings ---------------------------------------------------------------------------------
    def max_keys(self):
        try:
            n = int(self.query.get("max-keys", "1000"))
        except ValueError:
            raise S3Error(400, "InvalidArgument", "Provided max-keys not an integer or within integer range")
        if n < 0:
            raise S3Error(400, "InvalidArgument", "max-keys cannot be negative")
        return min(n, 1000)

    def op_ListObjectsV2(self):
        self.list_objects(v2=True)

    def op_ListObjects(self):
        self.list_objects(v2=False)

    def list_objects(self, v2):
        q = self.query
        prefix = q.get("prefix", "")
        delimiter = q.get("delimiter", "")
        encoding = q.get("encoding-type")
        max_keys = self.max_keys()
        token = q.get("continuation-token") if v2 else None
        if token is not None:
            try:
                after = base64.urlsafe_b64decode(token.encode()).decode()
            except ValueError:
                raise S3Error(400, "InvalidArgument", "The continuation token provided is incorrect")
        else:
            after = q.get("start-after" if v2 else "marker", "")
        with self.state.lock:
            b = self.bucket()
            keys = sorted(k for k, vs in b.objects.items() if vs and not vs[-1].delete_marker)
            entries = []
            prefixes = []
            truncated = False
            last = None
            skip_prefix = after if delimiter and after.endswith(delimiter) else None
            for k in keys:
                if not k.startswith(prefix) or k <= after:
                    continue
                if skip_prefix and k.startswith(skip_prefix):
                    continue
                common = None
                if delimiter:
                    i = k.find(delimiter, len(prefix))
                    if i >= 0:
                        common = k[:i + len(delimiter)]
                        if prefixes and prefixes[-1] == common:
                            continue
                if len(entries) + len(prefixes) >= max_keys:
                    truncated = max_keys > 0  # a zero-key page has nothing to continue from
                    break
                if common is not None:
                    prefixes.append(common)
                    last = common
                    skip_prefix = common
                else:
                    entries.append(b.objects[k][-1])
                    last = k
            contents = []
            for v in entries:
                contents.append(
                    f"<Contents>{el('Key', url_encode_if(v.key, encoding))}{el('LastModified', iso(v.last_modified))}"
                    f"{el('ETag', quote_etag(v.etag))}{el('Size', v.size)}"
                    f"{el('StorageClass', v.storage_class)}"
                    + (self.owner_xml() if (not v2 or q.get("fetch-owner") == "true") else "")
                    + "</Contents>")
        inner = [el("Name", b.name), el("Prefix", url_encode_if(prefix, encoding))]
        if v2:
            if "start-after" in q:
                inner.append(el("StartAfter", url_encode_if(q["start-after"], encoding)))
            if token is not None:
                inner.append(el("ContinuationToken", token))
            if truncated and last is not None:
                inner.append(el("NextContinuationToken", base64.urlsafe_b64encode(last.encode()).decode()))
            inner.append(el("KeyCount", len(entries) + len(prefixes)))
        else:
            inner.append(el("Marker", url_encode_if(q.get("marker", ""), encoding)))
            if truncated and last is not None and delimiter:
                inner.append(el("NextMarker", url_encode_if(last, encoding)))
        inner.append(el("MaxKeys", max_keys))
        if delimiter:
            inner.append(el("Delimiter", url_encode_if(delimiter, encoding)))
        if encoding:
            inner.append(el("EncodingType", encoding))
        inner.append(el("IsTruncated", "true" if truncated else "false"))
        inner.extend(contents)
        inner.extend(f"<CommonPrefixes>{el('Prefix', url_encode_if(p, encoding))}</CommonPrefixes>" for p in prefixes)
        self.send_xml(200, "ListBucketResult", "".join(inner))

    def op_ListObjectVersions(self):
        q = self.query
        prefix = q.get("prefix", "")
        delimiter = q.get("delimiter", "")
        encoding = q.get("encoding-type")
        key_marker = q.get("key-marker", "")
        vid_marker = q.get("version-id-marker", "")
        if vid_marker and not key_marker:
            raise S3Error(400, "InvalidArgument", "A version-id marker cannot be specified without a key marker.")
        max_keys = self.max_keys()
        with self.state.lock:
            b = self.bucket()
            out = []
            prefixes = []
            truncated = False
            next_key = next_vid = None
            count = 0
            for k in sorted(b.objects):
                if not k.startswith(prefix) or k < key_marker:
                    continue
                if k == key_marker and not vid_marker:
                    continue
                if delimiter:
                    i = k.find(delimiter, len(prefix))
                    if i >= 0:
                        common = k[:i + len(delimiter)]
                        if prefixes and prefixes[-1] == common:
                            continue
                        if key_marker.startswith(common) and k <= key_marker:
                            continue
                        if count >= max_keys:
                            truncated = True
                            break
                        prefixes.append(common)
                        count += 1
                        next_key, next_vid = common, None
                        continue
                versions = list(reversed(b.objects[k]))
                start = 0
                if k == key_marker:
                    ids = [v.version_id for v in versions]
                    if vid_marker not in ids:
                        continue
                    start = ids.index(vid_marker) + 1
                stop = False
                for idx in range(start, len(versions)):
                    if count >= max_keys:
                        truncated = True
                        stop = True
                        break
                    v = versions[idx]
                    out.append((v, idx == 0))
                    count += 1
                    next_key, next_vid = k, v.version_id
                if stop:
                    break
            items = []
            for v, latest in out:
                common = (f"{el('Key', url_encode_if(v.key, encoding))}{el('VersionId', v.version_id)}"
                          f"{el('IsLatest', 'true' if latest else 'false')}{el('LastModified', iso(v.last_modified))}")
                if v.delete_marker:
                    items.append(f"<DeleteMarker>{common}{self.owner_xml()}</DeleteMarker>")
                else:
                    items.append(f"<Version>{common}{el('ETag', quote_etag(v.etag))}{el('Size', v.size)}"
                                 f"{el('StorageClass', v.storage_class)}{self.owner_xml()}</Version>")
        inner = [el("Name", b.name), el("Prefix", url_encode_if(prefix, encoding)),
                 el("KeyMarker", url_encode_if(key_marker, encoding)), el("VersionIdMarker", vid_marker)]
        if truncated:
            inner.append(el("NextKeyMarker", url_encode_if(next_key, encoding)))
            if next_vid is not None:
                inner.append(el("NextVersionIdMarker", next_vid))
        inner.append(el("MaxKeys", max_keys))
        if delimiter:
            inner.append(el("Delimiter", url_encode_if(delimiter, encoding)))
        if encoding:
            inner.append(el("EncodingType", encoding))
        inner.append(el("IsTruncated", "true" if truncated else "false"))
        inner.extend(items)
        inner.extend(f"<CommonPrefixes>{el('Prefix', url_encode_if(p, encoding))}</CommonPrefixes>" for p in prefixes)
        self.send_xml(200, "ListVersionsResult", "".join(inner))

    def op_ListMultipartUploads(self):
        with self.state.lock:
            b = self.bucket()
            prefix = self.query.get("prefix", "")
            ups = sorted((u for u in b.uploads.values() if u.key.startswith(prefix)),
                         key=lambda u: (u.key, u.initiated))
            items = "".join(f"<Upload>{el('Key', u.key)}{el('UploadId', u.upload_id)}"
                            f"{el('StorageClass', u.template.storage_class)}{el('Initiated', iso(u.initiated))}</Upload>"
                            for u in ups)
        self.send_xml(200, "ListMultipartUploadsResult",
                      f"{el('Bucket', b.name)}{el('Prefix', prefix)}{el('MaxUploads', 1000)}"
                      f"{el('IsTruncated', 'false')}{items}")

    # -- object reads -------------------------------------------------------------------------------
    def op_HeadObject(self):
        self.get_object(head=True)

    def op_GetObject(self):
        self.get_object(head=False)

    def get_object(self, head):
        version_id = self.query.get("versionId")
        with self.state.lock:
            b = self.bucket()
            v = self.resolve(b, self.key, version_id)
            headers = self.object_headers(b, v)
            self.check_read_conditions(v)
            if not head and v.is_cold():
                err = S3Error(403, "InvalidObjectState", "The operation is not valid for the object's storage class",
                              StorageClass=v.storage_class)
                if v.archive_status:
                    err.fields["AccessTier"] = v.archive_status
                raise err
            fd = None if head else open(v.blob, "rb")
            size = v.size
        try:
            start, end = 0, size - 1
            status = 200
            rng = self.headers.get("Range")
            if rng is not None:
                parsed = parse_range(rng, size)
                if parsed == "invalid":
                    raise S3Error(416, "InvalidRange", "The requested range is not satisfiable",
                                  ActualObjectSize=str(size), RangeRequested=rng)
                if parsed is not None:
                    start, end = parsed
                    status = 206
                    headers["Content-Range"] = f"bytes {start}-{end}/{size}"
                    # A whole-object checksum does not describe a range.
                    for name in [n for n in headers if n.startswith("x-amz-checksum-")]:
                        del headers[name]
            for name, header in (("response-content-type", "Content-Type"),
                                 ("response-content-disposition", "Content-Disposition"),
                                 ("response-cache-control", "Cache-Control"),
                                 ("response-content-encoding", "Content-Encoding"),
                                 ("response-content-language", "Content-Language"),
                                 ("response-expires", "Expires")):
                if name in self.query:
                    headers[header] = self.query[name]
            length = end - start + 1
            if head:
                self.send_head(status, headers, length)
                return
            self.send_head(status, headers, length)
            drop = getattr(self, "get_drop_after", None)
            if self.fault_note == "reset":
                if drop is None:
                    drop = length // 2
                drop = min(drop, length)
            self.wfile.flush()
            count = length if drop is None else drop
            if count > 0:
                self.bytes_out += self.connection.sendfile(fd, start, count)
            if drop is not None and self.fault_note == "reset":
                self.drop_connection()
                raise ConnectionDropped()
        finally:
            if fd is not None:
                fd.close()

    def send_acl(self, grants, headers=None):
        owner = self.server.owner_id
        # Explicit grant headers replace the default ACL: the owner keeps FULL_CONTROL only when
        # no grants were given or when the grants name it.
        items = list(grants) or [("FULL_CONTROL", "CanonicalUser", owner)]
        xml_grants = []
        for permission, kind, value in items:
            if kind == "CanonicalUser":
                grantee = el("ID", value) + (el("DisplayName", self.server.access_key) if value == owner else "")
            elif kind == "Group":
                grantee = el("URI", value)
            else:
                grantee = el("EmailAddress", value)
            xml_grants.append(
                f'<Grant><Grantee xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="{kind}">'
                f"{grantee}</Grantee>{el('Permission', permission)}</Grant>")
        self.send_xml(200, "AccessControlPolicy", f"{self.owner_xml()}<AccessControlList>{''.join(xml_grants)}</AccessControlList>", headers)

    def op_GetObjectAcl(self):
        with self.state.lock:
            b = self.bucket()
            v = self.resolve(b, self.key, self.query.get("versionId"))
            grants = list(v.grants)
            vid = self.version_header(b, v)
        self.send_acl(grants, {"x-amz-version-id": vid})

    def op_GetObjectTagging(self):
        with self.state.lock:
            b = self.bucket()
            v = self.resolve(b, self.key, self.query.get("versionId"))
            tags = list(v.tags)
            vid = self.version_header(b, v)
        inner = "".join(f"<Tag>{el('Key', k)}{el('Value', val)}</Tag>" for k, val in tags)
        self.send_xml(200, "Tagging", f"<TagSet>{inner}</TagSet>", {"x-amz-version-id": vid})

    def op_PutObjectTagging(self):
        root = parse(self.read_small_body())
        tags = [(text(t, "Key", ""), text(t, "Value", "")) for t in root.findall("TagSet/Tag")]
        check_tags(tags)
        with self.state.lock:
            b = self.bucket()
            v = self.resolve(b, self.key, self.query.get("versionId"))
            v.tags = tags
            vid = self.version_header(b, v)
        self.send_bytes(200, {"x-amz-version-id": vid})

    def op_DeleteObjectTagging(self):
        with self.state.lock:
            b = self.bucket()
            v = self.resolve(b, self.key, self.query.get("versionId"))
            v.tags = []
            vid = self.version_header(b, v)
        self.send_bytes(204, {"x-amz-version-id": vid})

    # -- object writes ------------------------------------------------------------------------------
    def read_small_body(self, limit=1 << 20):
        reader = self.body_reader
        if reader.length > limit:
            raise S3Error(400, "MaxMessageLengthExceeded", "Your request was too big.")
        path = self.state.tmp_path()
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            reader.receive(fd)
            os.lseek(fd, 0, 0)
            data = b""
            while True:
                chunk = os.read(fd, CHUNK)
                if not chunk:
                    break
                data += chunk
            return data
        finally:
            os.close(fd)
            os.unlink(path)

    def receive_to_tmp(self, want=()):
        path = self.state.tmp_path()
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            info = self.body_reader.receive(fd, want)
        except BaseException:
            os.close(fd)
            remove_file(path)
            raise
        os.close(fd)
        return path, info

    def write_template(self, bucket, key):
        """A Version carrying what the request headers say about the new object (no data yet)."""
        h = self.headers
        v = Version(key, None)
        v.content_type = h.get("Content-Type") or "binary/octet-stream"
        for name in _EXTRA_HEADERS:
            value = h.get(name)
            if value is None:
                continue
            if name == "Content-Encoding":
                value = ",".join(e for e in (s.strip() for s in value.split(",")) if e and e.lower() != "aws-chunked")
                if not value:
                    continue
            v.extra_headers[name] = value
        for name in h.keys():
            lower = name.lower()
            if lower.startswith("x-amz-meta-"):
                v.metadata[lower[len("x-amz-meta-"):]] = h.get(name)
        v.storage_class = self.storage_class_from_headers(bucket)
        if "x-amz-tagging" in h:
            v.tags = parse_tagging(h["x-amz-tagging"])
        self.apply_lock_headers(bucket, v)
        v.grants = parse_grants(h)
        return v

    def storage_class_from_headers(self, bucket):
        sc = self.headers.get("x-amz-storage-class")
        if sc is None:
            return "STANDARD"
        if sc not in STORAGE_CLASSES or (self.is_b2(bucket) and sc != "STANDARD"):
            raise S3Error(400, "InvalidStorageClass", "The storage class you specified is not valid", StorageClassRequested=sc)
        return sc

    def apply_lock_headers(self, bucket, v):
        h = self.headers
        mode = h.get("x-amz-object-lock-mode")
        until = h.get("x-amz-object-lock-retain-until-date")
        hold = h.get("x-amz-object-lock-legal-hold")
        if (mode or until or hold) and bucket.lock is None:
            raise S3Error(400, "InvalidRequest", "Bucket is missing Object Lock Configuration")
        if bool(mode) != bool(until):
            raise S3Error(400, "InvalidArgument",
                          "x-amz-object-lock-retain-until-date and x-amz-object-lock-mode must both be supplied")
        if mode:
            if mode not in ("GOVERNANCE", "COMPLIANCE"):
                raise S3Error(400, "InvalidArgument", "Unknown wormMode directive.")
            t = parse_iso_time(until)
            if t is None:
                raise S3Error(400, "InvalidArgument", "The retain until date must be in ISO 8601 format")
            v.lock_mode, v.lock_until = mode, t
        if hold:
            if hold not in ("ON", "OFF"):
                raise S3Error(400, "InvalidArgument", "Legal Hold must be either of 'ON' or 'OFF'")
            v.legal_hold = hold

    def check_b2_conditions(self, bucket):
        if self.is_b2(bucket):
            for name in ("If-None-Match", "If-Match"):
                if name in self.headers:
                    raise not_implemented(name)

    def check_write_conditions(self, bucket, key):
        """If-None-Match / If-Match on a write, checked against the current object (caller holds the lock)."""
        current = bucket.latest(key)
        exists = current is not None and not current.delete_marker
        if_none = self.headers.get("If-None-Match")
        if_match = self.headers.get("If-Match")
        if if_none is not None:
            if if_none.strip() != "*":
                raise S3Error(501, "NotImplemented", "A header you provided implies functionality that is not implemented",
                              Header="If-None-Match")
            if exists:
                raise precondition_failed("If-None-Match")
        if if_match is not None:
            if not exists:
                raise no_such_key(key)
            if not etag_matches(if_match, current.etag):
                raise precondition_failed("If-Match")

    def publish(self, bucket, v):
        """Adds a finished version under the bucket's versioning rules (caller holds the lock).
        Returns the files that are no longer referenced."""
        now = self.now()
        v.last_modified = now
        garbage = []
        versions = bucket.objects.setdefault(v.key, [])
        if bucket.versioning == "Enabled":
            v.version_id = new_id()
        else:
            v.version_id = "null"
            for old in [o for o in versions if o.version_id == "null"]:
                versions.remove(old)
                garbage.append(old.blob)
        if bucket.lock and bucket.lock.get("mode") and not v.lock_mode and not v.delete_marker:
            days = bucket.lock.get("days", 0) + 365 * bucket.lock.get("years", 0)
            v.lock_mode = bucket.lock["mode"]
            v.lock_until = now + days * 86400
        versions.append(v)
        return garbage

    def write_answer_headers(self, bucket, v, extra=None):
        h = {"ETag": quote_etag(v.etag)}
        vid = self.version_header(bucket, v)
        if vid:
            h["x-amz-version-id"] = vid
        for algo, value in v.checksums.items():
            h["x-amz-checksum-" + algo] = value
        h.update(extra or {})
        return h

    def require_length(self):
        if self.headers.get("Content-Length") is None and not self.body_reader.chunked:
            raise S3Error(411, "MissingContentLength", "You must provide the Content-Length HTTP header.")

    def op_PutObject(self):
        self.require_length()
        with self.state.lock:
            b = self.bucket()
            self.check_b2_conditions(b)
            template = self.write_template(b, self.key)
            if self.headers.get("If-None-Match") is not None and self.headers.get("If-None-Match").strip() != "*":
                raise not_implemented("If-None-Match")
        if self.body_reader.length > 5 * 1024 ** 3:
            raise S3Error(400, "EntityTooLarge", "Your proposed upload exceeds the maximum allowed size")
        tmp, info = self.receive_to_tmp()
        blob = self.state.blob_path()
        os.rename(tmp, blob)
        template.blob = blob
        template.size = info.size
        template.etag = info.md5.hex()
        template.checksums = info.checksums
        try:
            with self.state.lock:
                b = self.bucket()
                self.check_write_conditions(b, self.key)
                garbage = self.publish(b, template)
        except BaseException:
            remove_file(blob)
            raise
        for path in garbage:
            remove_file(path)
        self.send_bytes(200, self.write_answer_headers(b, template))

    def copy_source(self):
        raw = self.headers.get("x-amz-copy-source", "")
        path, _, query = raw.partition("?")
        path = urllib.parse.unquote(path).lstrip("/")
        bucket, _, key = path.partition("/")
        if not bucket or not key:
            raise S3Error(400, "InvalidArgument", "Copy Source must mention the source bucket and key: sourcebucket/sourcekey")
        version_id = urllib.parse.parse_qs(query).get("versionId", [None])[0]
        return bucket, key, version_id

    def resolve_copy_source(self):
        """Resolves and checks the copy source (caller holds the lock)."""
        sb, sk, svid = self.copy_source()
        src_bucket = self.bucket(sb)
        try:
            src = self.resolve(src_bucket, sk, svid)
        except S3Error as err:
            if err.status == 405:
                raise S3Error(400, "InvalidRequest", "The source of a copy request may not specifically refer to a delete marker by version id.")
            raise
        h = self.headers
        if "x-amz-copy-source-if-match" in h and not etag_matches(h["x-amz-copy-source-if-match"], src.etag):
            raise precondition_failed("x-amz-copy-source-If-Match")
        if "x-amz-copy-source-if-none-match" in h and etag_matches(h["x-amz-copy-source-if-none-match"], src.etag):
            raise precondition_failed("x-amz-copy-source-If-None-Match")
        t = parse_http_time(h.get("x-amz-copy-source-if-unmodified-since", ""))
        if t is not None and int(src.last_modified) > t:
            raise precondition_failed("x-amz-copy-source-If-Unmodified-Since")
        t = parse_http_time(h.get("x-amz-copy-source-if-modified-since", ""))
        if t is not None and int(src.last_modified) <= t:
            raise precondition_failed("x-amz-copy-source-If-Modified-Since")
        if src.is_cold():
            raise S3Error(403, "InvalidObjectState", "Operation is not valid for the source object's storage class",
                          StorageClass=src.storage_class)
        return src_bucket, src, svid

    def op_CopyObject(self):
        h = self.headers
        meta_directive = h.get("x-amz-metadata-directive", "COPY").upper()
        tag_directive = h.get("x-amz-tagging-directive", "COPY").upper()
        if meta_directive not in ("COPY", "REPLACE") or tag_directive not in ("COPY", "REPLACE"):
            raise S3Error(400, "InvalidArgument", "Unknown metadata or tagging directive.")
        self.body_reader.discard()
        garbage = []
        with self.state.lock:
            b = self.bucket()
            self.check_b2_conditions(b)
            src_bucket, src, svid = self.resolve_copy_source()
            v = self.write_template(b, self.key)
            if meta_directive == "COPY":
                v.content_type = src.content_type
                v.extra_headers = dict(src.extra_headers)
                v.metadata = dict(src.metadata)
            if tag_directive == "COPY":
                v.tags = list(src.tags)
            if (src_bucket is b and src.key == self.key and src is b.latest(self.key)
                    and meta_directive == "COPY" and "x-amz-storage-class" not in h and tag_directive == "COPY"
                    and not any(n.lower().startswith("x-amz-object-lock-") for n in h.keys())):
                raise S3Error(400, "InvalidRequest",
                              "This copy request is illegal because it is trying to copy an object to itself without "
                              "changing the object's metadata, storage class, website redirect location or encryption attributes.")
            self.check_write_conditions(b, self.key)
            blob = self.state.blob_path()
            os.link(src.blob, blob)
            v.blob = blob
            v.size = src.size
            v.etag = src.etag
            v.checksums = dict(src.checksums)
            v.parts_count = src.parts_count
            garbage = self.publish(b, v)
            extra = {}
            if svid is not None:
                extra["x-amz-copy-source-version-id"] = src.version_id
        for path in garbage:
            remove_file(path)
        headers = self.write_answer_headers(b, v, extra)
        del headers["ETag"]
        self.send_xml(200, "CopyObjectResult",
                      f"{el('LastModified', iso(v.last_modified))}{el('ETag', quote_etag(v.etag))}", headers)

    def op_DeleteObject(self):
        version_id = self.query.get("versionId")
        bypass = (self.headers.get("x-amz-bypass-governance-retention") or "").lower() == "true"
        with self.state.lock:
            b = self.bucket()
            headers, garbage = self.delete_one(b, self.key, version_id, bypass)
        remove_file(garbage)
        self.send_bytes(204, headers)

    def delete_one(self, b, key, version_id, bypass):
        """Deletes a key or one version (caller holds the lock); returns answer headers and a file to drop."""
        versions = b.objects.get(key, [])
        if version_id is not None:
            v = b.find(key, version_id)
            if v is None:
                return {"x-amz-version-id": version_id}, None
            now = self.now()
            if v.legal_hold == "ON" or (v.lock_until is not None and v.lock_until > now
                                          and not (v.lock_mode == "GOVERNANCE" and bypass)):
                raise S3Error(403, "AccessDenied", "Access Denied because object protected by object lock.")
            versions.remove(v)
            if not versions:
                del b.objects[key]
            headers = {"x-amz-version-id": version_id}
            if v.delete_marker:
                headers["x-amz-delete-marker"] = "true"
            return headers, v.blob
        if b.versioning is None:
            garbage = None
            if versions:
                garbage = versions[-1].blob
                del b.objects[key]
            return {}, garbage
        marker = Version(key, None, delete_marker=True)
        garbage = self.publish(b, marker)
        return {"x-amz-delete-marker": "true", "x-amz-version-id": marker.version_id}, (garbage[0] if garbage else None)

    def op_DeleteObjects(self):
        root = parse(self.read_small_body())
        quiet = (text(root, "Quiet", "false") or "").lower() == "true"
        bypass = (self.headers.get("x-amz-bypass-governance-retention") or "").lower() == "true"
        results = []
        garbage = []
        with self.state.lock:
            b = self.bucket()
            for obj in root.findall("Object"):
                key = text(obj, "Key", "")
                vid = text(obj, "VersionId")
                try:
                    headers, g = self.delete_one(b, key, vid, bypass)
                    garbage.append(g)
                    if not quiet:
                        item = el("Key", key)
                        if vid:
                            item += el("VersionId", vid)
                        if headers.get("x-amz-delete-marker"):
                            item += el("DeleteMarker", "true")
                            if not vid:
                                item += el("DeleteMarkerVersionId", headers["x-amz-version-id"])
                        results.append(f"<Deleted>{item}</Deleted>")
                except S3Error as err:
                    results.append(f"<Error>{el('Key', key)}{el('VersionId', vid or '')}{el('Code', err.code)}"
                                   f"{el('Message', err.message)}</Error>")
        for g in garbage:
            remove_file(g)
        self.send_xml(200, "DeleteResult", "".join(results))

    # -- multipart ----------------------------------------------------------------------------------
    def upload(self, b):
        u = b.uploads.get(self.query.get("uploadId"))
        if u is None or u.key != self.key:
            raise S3Error(404, "NoSuchUpload", "The specified upload does not exist. The upload ID may be invalid, "
                          "or the upload may have been aborted or completed.", UploadId=self.query.get("uploadId"))
        return u

    def part_number(self):
        try:
            n = int(self.query.get("partNumber", ""))
        except ValueError:
            n = 0
        if not 1 <= n <= 10000:
            raise S3Error(400, "InvalidArgument", "Part number must be an integer between 1 and 10000, inclusive",
                          ArgumentName="partNumber")
        return n

    def op_CreateMultipartUpload(self):
        self.body_reader.discard()
        with self.state.lock:
            b = self.bucket()
            template = self.write_template(b, self.key)
            algo = self.headers.get("x-amz-checksum-algorithm")
            u = Upload(new_id(), self.key, self.now())
            u.template = template
            b.uploads[u.upload_id] = u
        extra = {"x-amz-checksum-algorithm": algo} if algo else {}
        self.send_xml(200, "InitiateMultipartUploadResult",
                      f"{el('Bucket', b.name)}{el('Key', self.key)}{el('UploadId', u.upload_id)}", extra)

    def store_part(self, b, u, number, tmp, size, md5_hex, checksums):
        path = os.path.join(self.state.part_dir, f"{u.upload_id}-{number}-{new_id()}")
        os.rename(tmp, path)
        with self.state.lock:
            if b.uploads.get(u.upload_id) is not u or u.completing:
                remove_file(path)
                raise S3Error(404, "NoSuchUpload", "The specified upload does not exist.", UploadId=u.upload_id)
            old = u.parts.get(number)
            u.parts[number] = {"path": path, "etag": md5_hex, "size": size, "last_modified": self.now(),
                               "checksums": checksums}
        if old:
            remove_file(old["path"])

    def op_UploadPart(self):
        self.require_length()
        number = self.part_number()
        with self.state.lock:
            b = self.bucket()
            u = self.upload(b)
        tmp, info = self.receive_to_tmp()
        self.store_part(b, u, number, tmp, info.size, info.md5.hex(), info.checksums)
        headers = {"ETag": quote_etag(info.md5.hex())}
        for algo, value in info.checksums.items():
            headers["x-amz-checksum-" + algo] = value
        self.send_bytes(200, headers)

    def op_UploadPartCopy(self):
        number = self.part_number()
        self.body_reader.discard()
        with self.state.lock:
            b = self.bucket()
            u = self.upload(b)
            _, src, svid = self.resolve_copy_source()
            fd = os.open(src.blob, os.O_RDONLY)
            size = src.size
            src_version = src.version_id
        try:
            start, end = 0, size - 1
            rng = self.headers.get("x-amz-copy-source-range")
            if rng is not None:
                m = re.fullmatch(r"bytes=(\d+)-(\d+)", rng.strip())
                if not m or int(m.group(1)) > int(m.group(2)) or int(m.group(2)) >= size:
                    raise S3Error(400, "InvalidArgument", "The x-amz-copy-source-range value must be of the form "
                                  "bytes=first-last where first and last are the zero-based offsets of the first and last bytes to copy",
                                  ArgumentName="x-amz-copy-source-range", ArgumentValue=rng)
                start, end = int(m.group(1)), int(m.group(2))
            tmp = self.state.tmp_path()
            out = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            md5 = hashlib.md5()
            try:
                pos, left = start, end - start + 1
                while left > 0:
                    data = os.pread(fd, min(CHUNK, left), pos)
                    if not data:
                        break
                    md5.update(data)
                    os.write(out, data)
                    pos += len(data)
                    left -= len(data)
            finally:
                os.close(out)
        finally:
            os.close(fd)
        self.store_part(b, u, number, tmp, end - start + 1, md5.hexdigest(), {})
        extra = {"x-amz-copy-source-version-id": src_version} if svid else {}
        self.send_xml(200, "CopyPartResult",
                      f"{el('LastModified', iso(self.now()))}{el('ETag', quote_etag(md5.hexdigest()))}", extra)

    def op_ListParts(self):
        with self.state.lock:
            b = self.bucket()
            u = self.upload(b)
            parts = sorted(u.parts.items())
        marker = int(self.query.get("part-number-marker", "0") or 0)
        limit = int(self.query.get("max-parts", "1000") or 1000)
        shown = [p for p in parts if p[0] > marker]
        truncated = len(shown) > limit
        shown = shown[:limit]
        items = "".join(f"<Part>{el('PartNumber', n)}{el('LastModified', iso(p['last_modified']))}"
                        f"{el('ETag', quote_etag(p['etag']))}{el('Size', p['size'])}</Part>" for n, p in shown)
        inner = (f"{el('Bucket', b.name)}{el('Key', u.key)}{el('UploadId', u.upload_id)}"
                 f"{el('PartNumberMarker', marker)}"
                 + (el("NextPartNumberMarker", shown[-1][0]) if truncated else "")
                 + f"{el('MaxParts', limit)}{el('IsTruncated', 'true' if truncated else 'false')}"
                 f"{el('StorageClass', u.template.storage_class)}{items}")
        self.send_xml(200, "ListPartsResult", inner)

    def op_AbortMultipartUpload(self):
        with self.state.lock:
            b = self.bucket()
            u = self.upload(b)
            if u.completing:
                raise S3Error(409, "ConditionalRequestConflict", "The upload is being completed")
            del b.uploads[u.upload_id]
            paths = [p["path"] for p in u.parts.values()]
        for p in paths:
            remove_file(p)
        self.send_bytes(204)

    def op_CompleteMultipartUpload(self):
        root = parse(self.read_small_body(16 << 20))
        requested = []
        for part in root.findall("Part"):
            try:
                requested.append((int(text(part, "PartNumber", "")), strip_etag(text(part, "ETag", ""))))
            except ValueError:
                raise S3Error(400, "MalformedXML", "The XML you provided was not well-formed")
        if not requested:
            raise S3Error(400, "MalformedXML", "You must specify at least one part")
        numbers = [n for n, _ in requested]
        if numbers != sorted(numbers) or len(set(numbers)) != len(numbers):
            raise S3Error(400, "InvalidPartOrder", "The list of parts was not in ascending order. Parts must be ordered by part number.")
        with self.state.lock:
            b = self.bucket()
            self.check_b2_conditions(b)
            u = self.upload(b)
            if u.completing:
                raise S3Error(409, "ConditionalRequestConflict", "A conflicting operation is in progress on this upload")
            self.check_write_conditions(b, self.key)
            chosen = []
            for i, (n, etag) in enumerate(requested):
                p = u.parts.get(n)
                if p is None or p["etag"] != etag:
                    raise S3Error(400, "InvalidPart", "One or more of the specified parts could not be found. "
                                  "The part may not have been uploaded, or the specified entity tag may not match the part's entity tag.",
                                  PartNumber=str(n), ETag=etag)
                if i < len(requested) - 1 and p["size"] < MIN_PART_SIZE:
                    raise S3Error(400, "EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size.",
                                  ProposedSize=str(p["size"]), MinSizeAllowed=str(MIN_PART_SIZE), PartNumber=str(n),
                                  ETag=etag)
                chosen.append(p)
            u.completing = True
        blob = self.state.blob_path()
        try:
            out = os.open(blob, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            try:
                md5s = b""
                total = 0
                for p in chosen:
                    md5s += bytes.fromhex(p["etag"])
                    with open(p["path"], "rb") as f:
                        left = p["size"]
                        while left > 0:
                            n = os.copy_file_range(f.fileno(), out, min(left, 64 * CHUNK))
                            if n == 0:
                                raise S3Error(500, "InternalError", "part file is short")
                            left -= n
                    total += p["size"]
            finally:
                os.close(out)
            with self.state.lock:
                u.completing = False
                b = self.bucket()
                self.upload(b)
                self.check_write_conditions(b, self.key)
                v = u.template
                v.blob = blob
                v.size = total
                v.etag = f"{hashlib.md5(md5s).hexdigest()}-{len(chosen)}"
                v.parts_count = len(chosen)
                garbage = self.publish(b, v)
                del b.uploads[u.upload_id]
                garbage += [p["path"] for p in u.parts.values()]
        except BaseException:
            with self.state.lock:
                u.completing = False
            remove_file(blob)
            raise
        for path in garbage:
            remove_file(path)
        headers = self.write_answer_headers(b, v)
        del headers["ETag"]
        self.send_xml(200, "CompleteMultipartUploadResult",
                      f"{el('Location', f'http://127.0.0.1/{b.name}/{self.key}')}{el('Bucket', b.name)}"
                      f"{el('Key', self.key)}{el('ETag', quote_etag(v.etag))}", headers)

    # -- cold storage ---------------------------------------------------------------------------------
    def op_RestoreObject(self):
        root = parse(self.read_small_body() or b"<RestoreRequest/>")
        days_text = text(root, "Days")
        tier = text(root, "GlacierJobParameters/Tier") or text(root, "Tier") or "Standard"
        if tier not in ("Standard", "Bulk", "Expedited"):
            raise S3Error(400, "MalformedXML", "Unknown retrieval tier")
        with self.state.lock:
            b = self.bucket()
            if self.is_b2(b):
                raise S3Error(501, "NotImplemented", "RestoreObject is not implemented")
            v = self.resolve(b, self.key, self.query.get("versionId"))
            archived = v.storage_class in ARCHIVE_CLASSES or (
                v.storage_class == "INTELLIGENT_TIERING" and (v.archive_status or v.restore))
            if not archived:
                raise S3Error(403, "InvalidObjectState", "Restore is not allowed for the object's current storage class",
                              StorageClass=v.storage_class)
            if tier == "Expedited" and (v.storage_class == "DEEP_ARCHIVE" or "DEEP" in (v.archive_status or "")):
                raise S3Error(400, "InvalidArgument", "Expedited retrieval is not available for this storage class")
            intelligent = v.storage_class == "INTELLIGENT_TIERING"
            days = None
            if days_text is not None:
                try:
                    days = int(days_text)
                except ValueError:
                    days = 0
                if days < 1:
                    raise S3Error(400, "InvalidArgument", "Days must be a positive integer")
            elif not intelligent:
                raise S3Error(400, "MalformedXML", "The Days element is required to restore an archived object")
            now = self.now()
            r = v.restore
            if r and r["ongoing"]:
                raise S3Error(409, "RestoreAlreadyInProgress", "Object restore is already in progress")
            if r and not r["ongoing"]:
                if days is not None and not intelligent:
                    r["days"] = days
                    self.state.finish_restore(v, now)
                status = 200
            else:
                v.restore = {"ongoing": True, "complete_at": now + self.state.restore_delay, "days": days or 1,
                             "tier": tier, "requested_at": now}
                status = 202
        self.send_bytes(status)


def lock_xml(lock):
    inner = el("ObjectLockEnabled", "Enabled")
    if lock.get("mode"):
        period = el("Days", lock["days"]) if lock.get("days") else el("Years", lock["years"])
        inner += f"<Rule><DefaultRetention>{el('Mode', lock['mode'])}{period}</DefaultRetention></Rule>"
    return inner


def parse_range(value, size):
    """(start, end) for a single byte range, None to ignore the header, "invalid" when unsatisfiable."""
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", value)
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    first, last = m.group(1), m.group(2)
    if first == "":
        n = int(last)
        if n == 0 or size == 0:
            return "invalid"
        return max(0, size - n), size - 1
    start = int(first)
    end = size - 1 if last == "" else min(int(last), size - 1)
    if last != "" and int(last) < start:
        return None
    if start >= size:
        return "invalid"
    return start, end


def parse_tagging(value):
    tags = urllib.parse.parse_qsl(value, keep_blank_values=True)
    check_tags(tags)
    return tags


def check_tags(tags):
    if len(tags) > 10:
        raise S3Error(400, "BadRequest", "Object tags cannot be greater than 10")
    keys = [k for k, _ in tags]
    if len(set(keys)) != len(keys):
        raise S3Error(400, "InvalidTag", "Cannot provide multiple Tags with the same key")
    for k, v in tags:
        if not k or len(k) > 128 or len(v) > 256:
            raise S3Error(400, "InvalidTag", "The TagKey or TagValue you have provided is invalid")


def is_loopback(address):
    try:
        return ipaddress.ip_address(address.split("%")[0]).is_loopback
    except ValueError:
        return False


def json_body(handler):
    length = int(handler.headers.get("Content-Length") or 0)
    raw = handler.rfile.read(length) if length else b""
    if not raw:
        return {}
    return json.loads(raw)
