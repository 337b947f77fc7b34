"""Shared pieces of the client tests: one server per test module, a fresh bucket per test, and raw
signed requests that a test may alter after signing."""

import datetime
import hashlib
import http.client
import unittest
import urllib.parse
import uuid
from unittest import mock

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.exceptions import ClientError

import harness

MiB = 1024 * 1024


class Server:
    """The module's server, started by start_module() and stopped by stop_module()."""
    current = None


def start_module():
    try:
        Server.current = harness.start()
    except harness.Unavailable as err:
        raise unittest.SkipTest(str(err))


def stop_module():
    if Server.current is not None:
        Server.current.stop()
        Server.current = None


class RawResponse:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def code(self):
        start = self.body.find(b"<Code>")
        end = self.body.find(b"</Code>")
        return self.body[start + 6:end].decode() if start >= 0 else ""


class S3Case(unittest.TestCase):
    def setUp(self):
        self.s3 = Server.current
        self.c = self.s3.client()

    @property
    def local(self):
        return self.s3.kind == "local"

    def need_local(self, why):
        if not self.local:
            self.skipTest(f"{self.s3.kind}: {why}")

    def new_bucket(self, versioned=True, lock=False):
        name = "t-" + uuid.uuid4().hex[:20]
        if lock:
            self.c.create_bucket(Bucket=name, ObjectLockEnabledForBucket=True)
        else:
            self.c.create_bucket(Bucket=name)
            if versioned:
                self.c.put_bucket_versioning(Bucket=name, VersioningConfiguration={"Status": "Enabled"})
        return name

    def assertS3Error(self, status, code, fn, *args, **kwargs):
        with self.assertRaises(ClientError) as cm:
            fn(*args, **kwargs)
        resp = cm.exception.response
        got = (resp["ResponseMetadata"]["HTTPStatusCode"], resp["Error"]["Code"])
        self.assertEqual(got, (status, code), resp.get("Error"))
        return resp

    # -- raw requests ----------------------------------------------------------------------------
    def signed(self, method, path, body=b"", headers=None, query="", payload_hash=None, secret=None,
               signed_at=None):
        """A request signed by botocore's signer: (url, headers dict, body). Mutate before send()."""
        url = self.s3.endpoint + urllib.parse.quote(path) + (("?" + query) if query else "")
        hdrs = dict(headers or {})
        hdrs["x-amz-content-sha256"] = payload_hash or hashlib.sha256(body).hexdigest()
        req = AWSRequest(method=method, url=url, data=body, headers=hdrs)
        creds = Credentials(self.s3.access_key, secret or self.s3.secret_key)
        signer = S3SigV4Auth(creds, "s3", self.s3.region)
        if payload_hash is not None:
            signer.payload = lambda request: payload_hash
        if signed_at is None:
            signer.add_auth(req)
        else:
            with mock.patch("botocore.auth.get_current_datetime", return_value=signed_at):
                signer.add_auth(req)
        return url, dict(req.headers.items()), body

    def send(self, method, url, headers, body=b"", omit_length=False):
        parts = urllib.parse.urlsplit(url)
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
        try:
            path = parts.path + (("?" + parts.query) if parts.query else "")
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            if "host" not in {k.lower() for k in headers}:
                conn.putheader("Host", parts.netloc)
            for name, value in headers.items():
                conn.putheader(name, value)
            if not omit_length and "content-length" not in {k.lower() for k in headers}:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body if body else None)
            resp = conn.getresponse()
            return RawResponse(resp.status, dict(resp.getheaders()), resp.read())
        finally:
            conn.close()

    @staticmethod
    def skewed(minutes):
        return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None) + datetime.timedelta(minutes=minutes)
