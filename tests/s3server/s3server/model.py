"""In-memory index of buckets, object versions and multipart uploads; object bytes live in files."""

import os
import threading
import time
import uuid

ARCHIVE_CLASSES = ("GLACIER", "DEEP_ARCHIVE")
STORAGE_CLASSES = ("STANDARD", "REDUCED_REDUNDANCY", "STANDARD_IA", "ONEZONE_IA", "INTELLIGENT_TIERING",
                   "GLACIER", "DEEP_ARCHIVE", "GLACIER_IR", "OUTPOSTS", "SNOW", "EXPRESS_ONEZONE")
ARCHIVE_STATUSES = ("ARCHIVE_ACCESS", "DEEP_ARCHIVE_ACCESS")


class Clock:
    """Wall clock plus an offset that the admin endpoint can set or advance."""

    def __init__(self):
        self.offset = 0.0

    def now(self):
        return time.time() + self.offset


class Version:
    def __init__(self, key, version_id, delete_marker=False):
        self.key = key
        self.version_id = version_id
        self.delete_marker = delete_marker
        self.blob = None
        self.size = 0
        self.etag = ""
        self.last_modified = 0.0
        self.content_type = "binary/octet-stream"
        self.extra_headers = {}  # Cache-Control, Content-Disposition, ...
        self.metadata = {}  # lower-case name without the x-amz-meta- prefix -> value
        self.tags = []
        self.storage_class = "STANDARD"
        self.checksums = {}
        self.archive_status = None
        self.restore = None  # {"ongoing": bool, "complete_at": t, "expiry": t or None, "days": n}
        self.lock_mode = None
        self.lock_until = None
        self.legal_hold = None
        self.grants = []  # (permission, grantee type, value)
        self.parts_count = None

    def is_cold(self):
        archived = self.storage_class in ARCHIVE_CLASSES or (
            self.storage_class == "INTELLIGENT_TIERING" and self.archive_status)
        return archived and not (self.restore and not self.restore["ongoing"])


class Upload:
    def __init__(self, upload_id, key, initiated):
        self.upload_id = upload_id
        self.key = key
        self.initiated = initiated
        self.parts = {}  # number -> {"path", "etag", "size", "md5", "last_modified", "checksums"}
        self.template = None  # a Version holding metadata, class, tags, lock and grants
        self.completing = False


class Bucket:
    def __init__(self, name, created, versioning=None, flavour="aws"):
        self.name = name
        self.created = created
        self.versioning = versioning  # None, "Enabled" or "Suspended"
        self.flavour = flavour
        self.lock = None  # {"mode": ..., "days": ..., "years": ...} or {} when enabled without a rule
        self.objects = {}  # key -> [Version], oldest first
        self.uploads = {}

    def latest(self, key):
        versions = self.objects.get(key)
        return versions[-1] if versions else None

    def find(self, key, version_id):
        for v in self.objects.get(key, ()):
            if v.version_id == version_id:
                return v
        return None


def new_id():
    # Time-ordered so that listings of fresh ids are stable and readable in logs.
    return f"{time.time_ns():x}{uuid.uuid4().hex[:12]}"


class State:
    def __init__(self, data_dir):
        self.lock = threading.RLock()
        self.clock = Clock()
        self.data_dir = data_dir
        self.blob_dir = os.path.join(data_dir, "blobs")
        self.tmp_dir = os.path.join(data_dir, "tmp")
        self.part_dir = os.path.join(data_dir, "parts")
        for d in (self.blob_dir, self.tmp_dir, self.part_dir):
            os.makedirs(d, exist_ok=True)
        self.buckets = {}
        self.restore_delay = 0.0
        self.max_skew = 900.0
        self.faults = []
        self.log = []
        # Requests answered or being answered but not yet in the log: a client that has its
        # answer may ask for the log before the handler's thread has written the entry.
        self.unrecorded = 0
        self.recorded = threading.Condition(self.lock)

    def tmp_path(self):
        return os.path.join(self.tmp_dir, uuid.uuid4().hex)

    def blob_path(self):
        return os.path.join(self.blob_dir, uuid.uuid4().hex)

    def clear(self):
        """Drops every bucket and file (the caller holds the lock)."""
        for bucket in self.buckets.values():
            for versions in bucket.objects.values():
                for v in versions:
                    remove_file(v.blob)
            for upload in bucket.uploads.values():
                for part in upload.parts.values():
                    remove_file(part["path"])
        self.buckets = {}

    def refresh_restore(self, version, now):
        """Moves a restore forward along the clock: finishes due restores and expires old copies."""
        r = version.restore
        if not r:
            return
        if r["ongoing"] and now >= r["complete_at"]:
            self.finish_restore(version, r["complete_at"])
        elif not r["ongoing"] and r.get("expiry") is not None and now >= r["expiry"]:
            version.restore = None

    @staticmethod
    def finish_restore(version, at):
        r = version.restore
        r["ongoing"] = False
        if version.storage_class == "INTELLIGENT_TIERING":
            # The object moves back to an access tier instead of getting a temporary copy.
            version.archive_status = None
            r["expiry"] = None
        else:
            end = at + r.get("days", 1) * 86400
            r["expiry"] = (int(end // 86400) + 1) * 86400  # rounded up to the next midnight UTC


def remove_file(path):
    if path:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
