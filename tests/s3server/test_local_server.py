"""Features only the project's server has: cold storage with restores, the b2 flavour and the admin
endpoint (clock, faults, request log). Skipped when KELMOR_S3_INTEROP selects another server."""

import email.utils
import http.client
import os
import subprocess
import sys
import time
import unittest
import urllib.error

from botocore.exceptions import ClientError

import harness
from s3case import MiB, S3Case, Server, stop_module


def setUpModule():
    if harness.interop_kind() != "local":
        raise unittest.SkipTest(f"{harness.interop_kind()} has no restores, b2 flavour or admin endpoint")
    Server.current = harness.LocalServer().start()


def tearDownModule():
    stop_module()


class LocalCase(S3Case):
    def setUp(self):
        super().setUp()
        self.s3.reset()

    def head(self, bucket, key, **kw):
        return self.c.head_object(Bucket=bucket, Key=key, **kw)


class RestoreTest(LocalCase):
    def test_glacier_restore_cycle(self):
        self.s3.admin("POST", "/_admin/config", {"restore_delay": 3600})
        put = self.c.put_object(Bucket="test", Key="cold", Body=b"frozen", StorageClass="GLACIER")
        self.assertS3Error(403, "InvalidObjectState", self.c.get_object, Bucket="test", Key="cold")
        self.assertS3Error(403, "InvalidObjectState", self.c.copy_object, Bucket="test", Key="copy",
                           CopySource={"Bucket": "test", "Key": "cold"})
        self.assertNotIn("Restore", self.head("test", "cold"))

        resp = self.c.restore_object(Bucket="test", Key="cold", VersionId=put["VersionId"],
                                     RestoreRequest={"Days": 2, "GlacierJobParameters": {"Tier": "Standard"}})
        self.assertEqual(resp["ResponseMetadata"]["HTTPStatusCode"], 202)
        self.assertEqual(self.head("test", "cold")["Restore"], 'ongoing-request="true"')
        self.assertS3Error(409, "RestoreAlreadyInProgress", self.c.restore_object, Bucket="test", Key="cold",
                           RestoreRequest={"Days": 2, "GlacierJobParameters": {"Tier": "Standard"}})
        self.assertS3Error(403, "InvalidObjectState", self.c.get_object, Bucket="test", Key="cold")

        done = self.s3.admin("POST", "/_admin/restores/complete", {"bucket": "test", "key": "cold"})["completed"]
        self.assertEqual(len(done), 1)
        head = self.head("test", "cold")
        self.assertTrue(head["Restore"].startswith('ongoing-request="false", expiry-date="'), head["Restore"])
        self.assertEqual(head["StorageClass"], "GLACIER")
        self.assertEqual(self.c.get_object(Bucket="test", Key="cold")["Body"].read(), b"frozen")
        again = self.c.restore_object(Bucket="test", Key="cold", RestoreRequest={"Days": 5})
        self.assertEqual(again["ResponseMetadata"]["HTTPStatusCode"], 200)

        # The restored copy expires with the clock; the object is cold again.
        self.s3.admin("POST", "/_admin/config", {"max_skew": -1})
        self.s3.admin("POST", "/_admin/clock", {"advance": 7 * 86400})
        self.assertNotIn("Restore", self.head("test", "cold"))
        self.assertS3Error(403, "InvalidObjectState", self.c.get_object, Bucket="test", Key="cold")

    def test_restore_completes_after_the_delay_on_the_server_clock(self):
        self.s3.admin("POST", "/_admin/config", {"restore_delay": 600, "max_skew": -1})
        self.c.put_object(Bucket="test", Key="deep", Body=b"x", StorageClass="DEEP_ARCHIVE")
        self.assertS3Error(400, "InvalidArgument", self.c.restore_object, Bucket="test", Key="deep",
                           RestoreRequest={"Days": 1, "GlacierJobParameters": {"Tier": "Expedited"}})
        self.c.restore_object(Bucket="test", Key="deep", RestoreRequest={"Days": 1, "GlacierJobParameters": {"Tier": "Bulk"}})
        self.s3.admin("POST", "/_admin/clock", {"advance": 599})
        self.assertEqual(self.head("test", "deep")["Restore"], 'ongoing-request="true"')
        self.s3.admin("POST", "/_admin/clock", {"advance": 2})
        self.assertIn('ongoing-request="false"', self.head("test", "deep")["Restore"])
        self.assertEqual(self.c.get_object(Bucket="test", Key="deep")["Body"].read(), b"x")

    def test_intelligent_tiering_archive_access(self):
        self.s3.admin("POST", "/_admin/config", {"restore_delay": 3600})
        self.c.put_object(Bucket="test", Key="it", Body=b"tiered", StorageClass="INTELLIGENT_TIERING")
        self.assertEqual(self.c.get_object(Bucket="test", Key="it")["Body"].read(), b"tiered")
        self.s3.admin("POST", "/_admin/archive-status", {"bucket": "test", "key": "it", "status": "ARCHIVE_ACCESS"})
        self.assertEqual(self.head("test", "it")["ArchiveStatus"], "ARCHIVE_ACCESS")
        self.assertS3Error(403, "InvalidObjectState", self.c.get_object, Bucket="test", Key="it")
        resp = self.c.restore_object(Bucket="test", Key="it", RestoreRequest={"GlacierJobParameters": {"Tier": "Standard"}})
        self.assertEqual(resp["ResponseMetadata"]["HTTPStatusCode"], 202)
        self.s3.admin("POST", "/_admin/restores/complete", {})
        head = self.head("test", "it")
        self.assertNotIn("ArchiveStatus", head)
        self.assertEqual(self.c.get_object(Bucket="test", Key="it")["Body"].read(), b"tiered")

    def test_restore_of_a_readable_class_is_refused(self):
        self.c.put_object(Bucket="test", Key="warm", Body=b"x", StorageClass="STANDARD_IA")
        self.assertS3Error(403, "InvalidObjectState", self.c.restore_object, Bucket="test", Key="warm",
                           RestoreRequest={"Days": 1})


class B2FlavourTest(LocalCase):
    def test_b2_differences(self):
        b = "b2test"
        self.c.put_object(Bucket=b, Key="k", Body=b"x")
        self.assertS3Error(501, "NotImplemented", self.c.put_object, Bucket=b, Key="new", Body=b"x", IfNoneMatch="*")
        self.assertS3Error(404, "404", self.head, b, "new")
        self.assertS3Error(400, "InvalidStorageClass", self.c.put_object, Bucket=b, Key="g", Body=b"x",
                           StorageClass="GLACIER")
        self.c.put_object(Bucket=b, Key="s", Body=b"x", StorageClass="STANDARD")
        self.assertS3Error(501, "NotImplemented", self.c.restore_object, Bucket=b, Key="k", RestoreRequest={"Days": 1})
        up = self.c.create_multipart_upload(Bucket=b, Key="mp")
        e = self.c.upload_part(Bucket=b, Key="mp", UploadId=up["UploadId"], PartNumber=1, Body=b"p")["ETag"]
        self.assertS3Error(501, "NotImplemented", self.c.complete_multipart_upload, Bucket=b, Key="mp",
                           UploadId=up["UploadId"], MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": e}]},
                           IfNoneMatch="*")
        self.c.complete_multipart_upload(Bucket=b, Key="mp", UploadId=up["UploadId"],
                                         MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": e}]})
        self.assertTrue(self.c.put_object(Bucket=b, Key="k", Body=b"y")["VersionId"])


class AdminTest(LocalCase):
    def test_object_lock_set_through_admin(self):
        self.assertS3Error(404, "ObjectLockConfigurationNotFoundError", self.c.get_object_lock_configuration,
                           Bucket="test")
        self.s3.admin("PUT", "/_admin/buckets/test/object-lock", {"mode": "COMPLIANCE", "years": 1})
        conf = self.c.get_object_lock_configuration(Bucket="test")["ObjectLockConfiguration"]
        self.assertEqual(conf["Rule"]["DefaultRetention"], {"Mode": "COMPLIANCE", "Years": 1})
        v = self.c.put_object(Bucket="test", Key="k", Body=b"x")["VersionId"]
        self.assertS3Error(403, "AccessDenied", self.c.delete_object, Bucket="test", Key="k", VersionId=v)
        self.s3.admin("POST", "/_admin/config", {"max_skew": -1})
        self.s3.admin("POST", "/_admin/clock", {"advance": 366 * 86400})
        self.c.delete_object(Bucket="test", Key="k", VersionId=v)
        self.s3.admin("DELETE", "/_admin/buckets/test/object-lock")
        self.assertS3Error(404, "ObjectLockConfigurationNotFoundError", self.c.get_object_lock_configuration,
                           Bucket="test")

    def test_clock_drives_dates_and_skew(self):
        self.s3.admin("POST", "/_admin/clock", {"set": "2031-05-06T07:08:09Z"})
        url, headers, _ = self.signed("GET", "/test")
        resp = self.send("GET", url, headers)
        self.assertEqual((resp.status, resp.code()), (403, "RequestTimeTooSkewed"))
        signed_at = self.skewed(0).replace(year=2031, month=5, day=6, hour=7, minute=8, second=9)
        url, headers, _ = self.signed("PUT", "/test/k", b"x", signed_at=signed_at)
        resp = self.send("PUT", url, headers, b"x")
        self.assertEqual(resp.status, 200, resp.body)
        served = email.utils.parsedate_to_datetime(resp.headers["Date"])
        self.assertEqual((served.year, served.month, served.day), (2031, 5, 6))
        url, headers, _ = self.signed("HEAD", "/test/k", signed_at=signed_at)
        modified = email.utils.parsedate_to_datetime(self.send("HEAD", url, headers).headers["Last-Modified"])
        self.assertEqual((modified.year, modified.month, modified.day), (2031, 5, 6))
        clock = self.s3.admin("POST", "/_admin/clock", {"real": True})
        self.assertEqual(clock["offset"], 0)

    def test_error_faults_fail_the_next_n_requests(self):
        self.c.put_object(Bucket="test", Key="k", Body=b"x")
        for action, status, code in (("500", 500, "InternalError"), ("503", 503, "SlowDown")):
            with self.subTest(action):
                self.s3.admin("POST", "/_admin/faults", {"operation": "GetObject", "action": action, "count": 2})
                for _ in range(2):
                    self.assertS3Error(status, code, self.c.get_object, Bucket="test", Key="k")
                self.assertEqual(self.c.get_object(Bucket="test", Key="k")["Body"].read(), b"x")
        self.s3.admin("POST", "/_admin/faults", {"operation": "PutObject", "action": "503", "count": 1})
        self.c.head_object(Bucket="test", Key="k")  # another operation is not affected
        self.assertS3Error(503, "SlowDown", self.c.put_object, Bucket="test", Key="k", Body=os.urandom(2 * MiB))
        self.assertEqual(self.s3.admin("GET", "/_admin/faults")["faults"], [])
        self.assertEqual(self.c.get_object(Bucket="test", Key="k")["Body"].read(), b"x")

    def test_retrying_client_gets_through_a_transient_fault(self):
        self.s3.admin("POST", "/_admin/faults", {"operation": "PutObject", "action": "503", "count": 2})
        client = self.s3.client(retries={"max_attempts": 5, "mode": "standard"})
        client.put_object(Bucket="test", Key="k", Body=b"after retries")
        log = self.s3.admin("GET", "/_admin/log?operation=PutObject")["requests"]
        self.assertEqual([e["status"] for e in log], [503, 503, 200])

    def test_connection_reset_mid_get_body(self):
        data = os.urandom(4 * MiB)
        self.c.put_object(Bucket="test", Key="k", Body=data)
        self.s3.admin("POST", "/_admin/faults", {"operation": "GetObject", "action": "reset", "after_bytes": MiB})
        url, headers, _ = self.signed("GET", "/test/k")
        host, port = url.split("/")[2].split(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        conn.putrequest("GET", "/test/k", skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", f"{host}:{port}")
        for name, value in headers.items():
            conn.putheader(name, value)
        conn.endheaders()
        resp = conn.getresponse()
        self.assertEqual((resp.status, resp.getheader("Content-Length")), (200, str(len(data))))
        got = b""
        with self.assertRaises((http.client.IncompleteRead, ConnectionResetError)):
            while True:
                chunk = resp.read(65536)
                if not chunk:
                    raise http.client.IncompleteRead(got)
                got += chunk
        conn.close()
        self.assertLessEqual(len(got), MiB)
        self.assertEqual(got, data[:len(got)])
        self.assertEqual(self.c.get_object(Bucket="test", Key="k")["Body"].read(), data)

    def test_connection_reset_mid_put_body_stores_nothing(self):
        self.s3.admin("POST", "/_admin/faults", {"operation": "UploadPart", "action": "reset", "after_bytes": 1000})
        up = self.c.create_multipart_upload(Bucket="test", Key="mp")
        with self.assertRaises(Exception) as cm:
            self.c.upload_part(Bucket="test", Key="mp", UploadId=up["UploadId"], PartNumber=1, Body=os.urandom(MiB))
        self.assertNotIsInstance(cm.exception, ClientError)
        self.assertNotIn("Parts", self.c.list_parts(Bucket="test", Key="mp", UploadId=up["UploadId"]))
        self.s3.admin("POST", "/_admin/faults", {"operation": "PutObject", "action": "reset"})
        with self.assertRaises(Exception) as cm:
            self.c.put_object(Bucket="test", Key="p", Body=os.urandom(MiB))
        self.assertNotIsInstance(cm.exception, ClientError)
        self.assertS3Error(404, "404", self.head, "test", "p")
        entries = self.s3.admin("GET", "/_admin/log?key=p")["requests"]
        self.assertEqual([(e["status"], e.get("fault")) for e in entries[:1]], [("reset", "reset")])

    def test_latency_rule_and_request_log(self):
        self.s3.admin("POST", "/_admin/faults", {"operation": "HeadBucket", "action": "latency", "ms": 50, "count": 1})
        self.c.head_bucket(Bucket="test")
        self.c.put_object(Bucket="test", Key="logged", Body=b"12345")
        self.c.get_object(Bucket="test", Key="logged", Range="bytes=0-1")["Body"].read()
        log = self.s3.admin("GET", "/_admin/log")["requests"]
        summary = [(e["method"], e["operation"], e["key"], e["status"], e["bytes_in"], e["bytes_out"]) for e in log]
        self.assertEqual(summary, [("HEAD", "HeadBucket", None, 200, 0, 0), ("PUT", "PutObject", "logged", 200, 5, 0),
                                   ("GET", "GetObject", "logged", 206, 0, 2)])
        self.assertEqual(log[2]["query"], "")
        self.assertEqual(self.s3.admin("GET", "/_admin/faults")["faults"], [])
        self.s3.admin("DELETE", "/_admin/log")
        self.assertEqual(self.s3.admin("GET", "/_admin/log")["requests"], [])

    def test_reset_restores_the_start_state(self):
        self.c.create_bucket(Bucket="extra")
        self.c.put_object(Bucket="test", Key="k", Body=b"x")
        self.s3.admin("POST", "/_admin/faults", {"action": "503", "count": 5})
        self.s3.reset()
        names = sorted(b["Name"] for b in self.c.list_buckets()["Buckets"])
        self.assertEqual(names, ["b2test", "test"])
        self.assertNotIn("Contents", self.c.list_objects_v2(Bucket="test"))
        self.assertEqual(self.c.get_bucket_versioning(Bucket="test")["Status"], "Enabled")

    def test_admin_errors(self):
        for method, path, body in (("GET", "/_admin/nothing", None), ("POST", "/_admin/faults", {"action": "boom"}),
                                   ("PUT", "/_admin/buckets/none/object-lock", {})):
            with self.subTest(path):
                with self.assertRaises(urllib.error.HTTPError) as cm:
                    self.s3.admin(method, path, body)
                self.assertIn(cm.exception.code, (400, 404))


class ProcessTest(unittest.TestCase):
    def test_stop_leaves_no_process(self):
        server = harness.LocalServer().start()
        pid, data = server.proc.pid, server.data_dir
        server.stop()
        self.assertFalse(os.path.exists(f"/proc/{pid}"))
        self.assertFalse(os.path.exists(data))

    def test_server_exits_when_the_test_process_is_killed(self):
        code = ("import sys, time; sys.path.insert(0, %r); import harness; s = harness.LocalServer().start(); "
                "print(s.proc.pid, s.data_dir, flush=True); time.sleep(600)") % os.path.dirname(os.path.abspath(__file__))
        parent = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE)
        try:
            pid_text, data_dir = parent.stdout.readline().decode().split()
            pid = int(pid_text)
            self.addCleanup(__import__("shutil").rmtree, data_dir, True)
            parent.kill()
            parent.wait()
            for _ in range(200):
                try:
                    with open(f"/proc/{pid}/stat") as f:
                        if f.read().split()[2] == "Z":
                            break
                except FileNotFoundError:
                    break
                time.sleep(0.05)
            else:
                os.kill(pid, 9)
                self.fail("server outlived its killed parent")
        finally:
            parent.stdout.close()


if __name__ == "__main__":
    unittest.main()
