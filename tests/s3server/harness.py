"""Starts an S3 server for a test and always stops it.

    with harness.start() as s3:          # the project's server (or radosgw, see below)
        client = s3.client()             # a boto3 client for the endpoint
        s3.admin("POST", "/_admin/reset")

`start()` picks the server from KELMOR_S3_INTEROP: unset or "local" gives the project's server,
"radosgw" gives a one-node Ceph RADOS gateway (scripts/radosgw-start). Every server started here is
also stopped at interpreter exit, and the project's server stops by itself when this process dies
(it watches its standard input), so a failed or killed test leaves no process behind.
"""

import atexit
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVER_SCRIPT = os.path.join(ROOT, "scripts", "test-s3-server")
RGW_START = os.path.join(ROOT, "scripts", "radosgw-start")
RGW_STOP = os.path.join(ROOT, "scripts", "radosgw-stop")

ACCESS_KEY = "KELMORTESTACCESSKEY"
SECRET_KEY = "kelmor-test-secret-key"
DEFAULT_BUCKETS = ("test",)
DEFAULT_B2_BUCKETS = ("b2test",)

_running = set()


@atexit.register
def _stop_all():
    for server in list(_running):
        server.stop()


class Unavailable(Exception):
    """The requested server cannot run on this machine."""


class _Base:
    kind = ""
    endpoint = ""
    access_key = ""
    secret_key = ""
    region = "us-east-1"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def client(self, **config):
        import boto3
        from botocore.config import Config

        # No retries unless a test asks for them: a test must see the server's first answer.
        options = {"s3": {"addressing_style": "path"}, "retries": {"total_max_attempts": 1}}
        options.update(config)
        cfg = Config(**options)
        return boto3.client("s3", endpoint_url=self.endpoint, aws_access_key_id=self.access_key,
                            aws_secret_access_key=self.secret_key, region_name=self.region, config=cfg)

    def env(self):
        return {"S3_ENDPOINT": self.endpoint, "S3_ACCESS_KEY": self.access_key,
                "S3_SECRET_KEY": self.secret_key, "S3_REGION": self.region}


class LocalServer(_Base):
    """The project's server in a temporary directory on a free port."""

    kind = "local"
    has_admin = True

    def __init__(self, buckets=DEFAULT_BUCKETS, b2_buckets=DEFAULT_B2_BUCKETS, extra_args=()):
        self.access_key = ACCESS_KEY
        self.secret_key = SECRET_KEY
        self.buckets = list(buckets)
        self.b2_buckets = list(b2_buckets)
        self.extra_args = list(extra_args)
        self.proc = None
        self.data_dir = None

    def start(self):
        self.data_dir = tempfile.mkdtemp(prefix="kelmor-s3-")
        cmd = [SERVER_SCRIPT, "--port", "0", "--data", self.data_dir, "--access-key", self.access_key,
               "--secret-key", self.secret_key, "--exit-on-stdin-eof"]
        for b in self.buckets:
            cmd += ["--bucket", b]
        for b in self.b2_buckets:
            cmd += ["--b2-bucket", b]
        cmd += self.extra_args
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     start_new_session=True)
        _running.add(self)
        try:
            ready, _, _ = select.select([self.proc.stdout], [], [], 30)
            line = self.proc.stdout.readline().decode().strip() if ready else ""
            if not line.startswith("http://"):
                raise RuntimeError(f"test S3 server did not print its endpoint (got {line!r})")
            self.endpoint = line
            deadline = time.monotonic() + 30
            while True:
                try:
                    self.admin("GET", "/_admin/health")
                    break
                except (OSError, urllib.error.URLError):
                    if time.monotonic() > deadline:
                        raise RuntimeError("test S3 server does not answer")
                    time.sleep(0.05)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        if self.proc is not None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.proc.wait()
            for stream in (self.proc.stdin, self.proc.stdout):
                try:
                    stream.close()
                except OSError:
                    pass
            self.proc = None
        if self.data_dir:
            shutil.rmtree(self.data_dir, ignore_errors=True)
            self.data_dir = None
        _running.discard(self)

    def admin(self, method, path, body=None):
        """Calls the admin endpoint; returns the decoded JSON answer (raises HTTPError on failure)."""
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.endpoint + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as resp:
            return json.loads(resp.read() or b"null")

    def reset(self):
        self.admin("POST", "/_admin/reset")


class Radosgw(_Base):
    """Ceph's RADOS gateway on a one-node memstore cluster (scripts/radosgw-start)."""

    kind = "radosgw"
    has_admin = False

    def __init__(self):
        self.work_dir = None

    def start(self):
        missing = [t for t in ("radosgw", "ceph-mon", "ceph-osd", "radosgw-admin") if shutil.which(t) is None]
        if missing:
            raise Unavailable(f"radosgw is unavailable: {', '.join(missing)} not installed (run scripts/install-deps)")
        self.work_dir = tempfile.mkdtemp(prefix="kelmor-rgw-")
        _running.add(self)
        proc = subprocess.run([RGW_START, os.path.join(self.work_dir, "cluster")], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=180, start_new_session=True)
        if proc.returncode != 0:
            self.stop()
            raise Unavailable("radosgw could not start: " + proc.stderr.decode(errors="replace").strip()[-2000:])
        values = dict(line.split("=", 1) for line in proc.stdout.decode().splitlines() if "=" in line)
        self.endpoint = values["S3_ENDPOINT"]
        self.access_key = values["S3_ACCESS_KEY"]
        self.secret_key = values["S3_SECRET_KEY"]
        self.region = values.get("S3_REGION", "us-east-1")
        return self

    def stop(self):
        if self.work_dir:
            subprocess.run([RGW_STOP, os.path.join(self.work_dir, "cluster")], timeout=120)
            shutil.rmtree(self.work_dir, ignore_errors=True)
            self.work_dir = None
        _running.discard(self)

    def admin(self, method, path, body=None):
        raise Unavailable("radosgw has no admin endpoint")


def interop_kind():
    return os.environ.get("KELMOR_S3_INTEROP", "local") or "local"


def start(**kwargs):
    """Starts the server chosen by KELMOR_S3_INTEROP and returns it (a context manager)."""
    kind = interop_kind()
    if kind == "radosgw":
        return Radosgw().start()
    if kind != "local":
        raise ValueError(f"KELMOR_S3_INTEROP must be 'local' or 'radosgw', not {kind!r}")
    return LocalServer(**kwargs).start()
