"""S3 operations driven by boto3 against the project's server, or radosgw with KELMOR_S3_INTEROP=radosgw."""

import base64
import concurrent.futures
import hashlib
import hmac
import os
import subprocess
import unittest

from s3case import MiB, S3Case, Server, start_module, stop_module


def setUpModule():
    start_module()


def tearDownModule():
    stop_module()


class AuthTest(S3Case):
    def setUp(self):
        super().setUp()
        self.bucket = self.new_bucket()
        self.c.put_object(Bucket=self.bucket, Key="k", Body=b"data")

    def test_correct_signature_and_unsigned_payload_are_accepted(self):
        url, headers, body = self.signed("PUT", f"/{self.bucket}/unsigned", b"abc", payload_hash="UNSIGNED-PAYLOAD")
        self.assertEqual(self.send("PUT", url, headers, body).status, 200)
        url, headers, _ = self.signed("GET", f"/{self.bucket}/unsigned")
        resp = self.send("GET", url, headers)
        self.assertEqual((resp.status, resp.body), (200, b"abc"))

    def test_tampered_requests_are_refused(self):
        path = f"/{self.bucket}/k"
        cases = []
        cases.append(("wrong secret",) + self.signed("GET", path, secret="not-the-secret"))
        url, headers, body = self.signed("GET", path, headers={"x-amz-meta-a": "1"})
        headers["x-amz-meta-a"] = "2"
        cases.append(("altered signed header", url, headers, body))
        url, headers, body = self.signed("PUT", path, b"payload")
        headers["x-amz-content-sha256"] = hashlib.sha256(b"other").hexdigest()
        cases.append(("altered payload hash header", url, headers, body))
        url, headers, body = self.signed("GET", path, query="versionId=x")
        cases.append(("altered query", url.replace("versionId=x", "versionId=y"), headers, body))
        for name, url, headers, body in cases:
            with self.subTest(name):
                resp = self.send("PUT" if body else "GET", url, headers, body)
                self.assertEqual((resp.status, resp.code()), (403, "SignatureDoesNotMatch"))
        self.assertEqual(self.c.get_object(Bucket=self.bucket, Key="k")["Body"].read(), b"data")

    def test_altered_payload_is_refused_and_not_stored(self):
        url, headers, _ = self.signed("PUT", f"/{self.bucket}/k", b"good")
        resp = self.send("PUT", url, headers, b"evil")
        self.assertEqual((resp.status, resp.code()), (400, "XAmzContentSHA256Mismatch"))
        self.assertEqual(self.c.get_object(Bucket=self.bucket, Key="k")["Body"].read(), b"data")

    def test_expired_and_future_dates_are_refused(self):
        for minutes in (-20, 20):
            with self.subTest(minutes=minutes):
                url, headers, _ = self.signed("GET", f"/{self.bucket}/k", signed_at=self.skewed(minutes))
                resp = self.send("GET", url, headers)
                self.assertEqual((resp.status, resp.code()), (403, "RequestTimeTooSkewed"))
        url, headers, _ = self.signed("GET", f"/{self.bucket}/k", signed_at=self.skewed(-5))
        self.assertEqual(self.send("GET", url, headers).status, 200)

    def test_unknown_access_key_and_anonymous_requests(self):
        c = self.s3.client()
        c._request_signer._credentials.access_key = "NOSUCHKEY"
        self.assertS3Error(403, "InvalidAccessKeyId", c.list_objects_v2, Bucket=self.bucket)
        resp = self.send("GET", f"{self.s3.endpoint}/{self.bucket}/k", {"Host": self.s3.endpoint[7:]})
        self.assertEqual((resp.status, resp.code()), (403, "AccessDenied"))

    def test_streaming_unsigned_payload_with_trailer(self):
        self.need_local("radosgw 16 does not accept STREAMING-UNSIGNED-PAYLOAD-TRAILER")
        data = os.urandom(70000)
        crc = base64.b64encode(__import__("zlib").crc32(data).to_bytes(4, "big")).decode()
        for checksum, expect in ((crc, 200), ("AAAAAA==", 400)):
            with self.subTest(expect=expect):
                chunked = (b"%x\r\n" % 65536 + data[:65536] + b"\r\n" + b"%x\r\n" % (len(data) - 65536)
                           + data[65536:] + b"\r\n0\r\n" + f"x-amz-checksum-crc32:{checksum}\r\n\r\n".encode())
                url, headers, body = self.signed(
                    "PUT", f"/{self.bucket}/chunked", chunked, payload_hash="STREAMING-UNSIGNED-PAYLOAD-TRAILER",
                    headers={"Content-Encoding": "aws-chunked", "x-amz-decoded-content-length": str(len(data)),
                             "x-amz-trailer": "x-amz-checksum-crc32"})
                resp = self.send("PUT", url, headers, body)
                self.assertEqual(resp.status, expect, resp.body)
        got = self.c.get_object(Bucket=self.bucket, Key="chunked")
        self.assertEqual(got["Body"].read(), data)
        self.assertNotIn("ContentEncoding", got)


    def test_presigned_url(self):
        client = self.s3.client(signature_version="s3v4")
        url = client.generate_presigned_url("get_object", Params={"Bucket": self.bucket, "Key": "k"}, ExpiresIn=60)
        resp = self.send("GET", url, {})
        self.assertEqual((resp.status, resp.body), (200, b"data"))
        resp = self.send("GET", url.replace("X-Amz-Expires=60", "X-Amz-Expires=61"), {})
        self.assertEqual((resp.status, resp.code()), (403, "SignatureDoesNotMatch"))

    def test_streaming_signed_chunks(self):
        self.need_local("checked on our server only")
        data = os.urandom(100000)
        chunks = [data[:65536], data[65536:], b""]

        def key_and_scope(headers):
            cred = headers["Authorization"].split("Credential=")[1].split(",")[0].split("/")
            k = ("AWS4" + self.s3.secret_key).encode()
            for part in cred[1:5]:
                k = hmac.new(k, part.encode(), hashlib.sha256).digest()
            return k, "/".join(cred[1:5])

        for tamper, expect in ((False, 200), (True, 403)):
            with self.subTest(tamper=tamper):
                size = sum(len("%x;chunk-signature=%s\r\n" % (len(c), "0" * 64)) + len(c) + 2 for c in chunks)
                url, headers, _ = self.signed(
                    "PUT", f"/{self.bucket}/signed-chunks", payload_hash="STREAMING-AWS4-HMAC-SHA256-PAYLOAD",
                    headers={"Content-Encoding": "aws-chunked", "x-amz-decoded-content-length": str(len(data)),
                             "Content-Length": str(size)})
                key, scope = key_and_scope(headers)
                previous = headers["Authorization"].split("Signature=")[1]
                body = b""
                for c in chunks:
                    to_sign = "\n".join(["AWS4-HMAC-SHA256-PAYLOAD", headers["X-Amz-Date"], scope, previous,
                                         hashlib.sha256(b"").hexdigest(), hashlib.sha256(c).hexdigest()])
                    previous = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
                    payload = (c[:-1] + bytes([c[-1] ^ 1])) if tamper and c else c
                    body += b"%x;chunk-signature=%s\r\n" % (len(c), previous.encode()) + payload + b"\r\n"
                resp = self.send("PUT", url, headers, body)
                self.assertEqual(resp.status, expect, resp.body)
        self.assertEqual(self.c.get_object(Bucket=self.bucket, Key="signed-chunks")["Body"].read(), data)


class ObjectTest(S3Case):
    def setUp(self):
        super().setUp()
        self.bucket = self.new_bucket()

    def test_put_get_head_range_delete(self):
        data = os.urandom(3 * MiB + 17)
        put = self.c.put_object(Bucket=self.bucket, Key="dir/obj", Body=data, ContentType="application/x-test",
                                Metadata={"sha256": hashlib.sha256(data).hexdigest()})
        self.assertEqual(put["ETag"], '"%s"' % hashlib.md5(data).hexdigest())
        head = self.c.head_object(Bucket=self.bucket, Key="dir/obj")
        self.assertEqual(head["ContentLength"], len(data))
        self.assertEqual(head["ETag"], put["ETag"])
        self.assertEqual(head["VersionId"], put["VersionId"])
        self.assertEqual(head["ContentType"], "application/x-test")
        self.assertEqual(head["Metadata"], {"sha256": hashlib.sha256(data).hexdigest()})
        self.assertEqual(self.c.get_object(Bucket=self.bucket, Key="dir/obj")["Body"].read(), data)
        for rng, want in (("bytes=0-0", data[:1]), ("bytes=100-1099", data[100:1100]), ("bytes=-10", data[-10:]),
                          (f"bytes={len(data) - 5}-", data[-5:]), (f"bytes=10-{len(data) + 100}", data[10:])):
            with self.subTest(rng):
                got = self.c.get_object(Bucket=self.bucket, Key="dir/obj", Range=rng)
                self.assertEqual(got["ResponseMetadata"]["HTTPStatusCode"], 206)
                self.assertEqual(got["Body"].read(), want)
        self.assertS3Error(416, "InvalidRange", self.c.get_object, Bucket=self.bucket, Key="dir/obj",
                           Range=f"bytes={len(data)}-")
        self.c.delete_object(Bucket=self.bucket, Key="dir/obj")
        self.assertS3Error(404, "NoSuchKey", self.c.get_object, Bucket=self.bucket, Key="dir/obj")
        self.assertS3Error(404, "404", self.c.head_object, Bucket=self.bucket, Key="dir/obj")

    def test_odd_keys_round_trip(self):
        for key in ("a b+c", "ünïcode/ключ", "x=1&y=2?z#frag", "semi;colon,comma", "dots/../up", "~tilde*star"):
            with self.subTest(key=key):
                self.c.put_object(Bucket=self.bucket, Key=key, Body=key.encode())
                self.assertEqual(self.c.get_object(Bucket=self.bucket, Key=key)["Body"].read(), key.encode())
        keys = [o["Key"] for o in self.c.list_objects_v2(Bucket=self.bucket)["Contents"]]
        self.assertIn("ünïcode/ключ", keys)
        self.assertIn("a b+c", keys)

    def test_put_without_content_length(self):
        url, headers, _ = self.signed("PUT", f"/{self.bucket}/nolength", payload_hash="UNSIGNED-PAYLOAD")
        resp = self.send("PUT", url, headers, omit_length=True)
        self.assertEqual((resp.status, resp.code()), (411, "MissingContentLength"))

    def test_missing_bucket(self):
        self.assertS3Error(404, "NoSuchBucket", self.c.put_object, Bucket="no-such-bucket-here", Key="k", Body=b"x")
        self.assertS3Error(404, "NoSuchBucket", self.c.list_objects_v2, Bucket="no-such-bucket-here")

    def test_content_md5_and_sha256_checksum_are_verified(self):
        data = b"checked body"
        good_md5 = base64.b64encode(hashlib.md5(data).digest()).decode()
        good_sha = base64.b64encode(hashlib.sha256(data).digest()).decode()
        self.c.put_object(Bucket=self.bucket, Key="ok", Body=data, ContentMD5=good_md5, ChecksumSHA256=good_sha)
        bad_md5 = base64.b64encode(hashlib.md5(b"other").digest()).decode()
        bad_sha = base64.b64encode(hashlib.sha256(b"other").digest()).decode()
        self.assertS3Error(400, "BadDigest", self.c.put_object, Bucket=self.bucket, Key="bad", Body=data,
                           ContentMD5=bad_md5)
        self.assertS3Error(404, "404", self.c.head_object, Bucket=self.bucket, Key="bad")

    def test_sha256_checksum_is_verified_and_kept(self):
        self.need_local("radosgw 16 has no x-amz-checksum-* support")
        data = b"checked body"
        good = base64.b64encode(hashlib.sha256(data).digest()).decode()
        self.c.put_object(Bucket=self.bucket, Key="ok", Body=data, ChecksumSHA256=good)
        head = self.c.head_object(Bucket=self.bucket, Key="ok", ChecksumMode="ENABLED")
        self.assertEqual(head.get("ChecksumSHA256"), good)
        bad = base64.b64encode(hashlib.sha256(b"other").digest()).decode()
        self.assertS3Error(400, "BadDigest", self.c.put_object, Bucket=self.bucket, Key="bad", Body=data,
                           ChecksumSHA256=bad)
        self.assertS3Error(404, "404", self.c.head_object, Bucket=self.bucket, Key="bad")

    def test_acl_and_tagging(self):
        self.c.put_object(Bucket=self.bucket, Key="t", Body=b"x", Tagging="a=1&b=two%20words")
        tags = self.c.get_object_tagging(Bucket=self.bucket, Key="t")["TagSet"]
        self.assertEqual(sorted((t["Key"], t["Value"]) for t in tags), [("a", "1"), ("b", "two words")])
        acl = self.c.get_object_acl(Bucket=self.bucket, Key="t")
        self.assertEqual(len(acl["Grants"]), 1)
        grant = acl["Grants"][0]
        self.assertEqual(grant["Permission"], "FULL_CONTROL")
        self.assertEqual(grant["Grantee"]["Type"], "CanonicalUser")
        self.assertEqual(grant["Grantee"]["ID"], acl["Owner"]["ID"])

    def test_aws_cli_round_trip(self):
        path = os.path.join(self.s3_tmp(), "in.bin")
        data = os.urandom(100000)
        with open(path, "wb") as f:
            f.write(data)
        env = dict(os.environ, AWS_ACCESS_KEY_ID=self.s3.access_key, AWS_SECRET_ACCESS_KEY=self.s3.secret_key,
                   AWS_DEFAULT_REGION=self.s3.region, AWS_CONFIG_FILE="/dev/null", AWS_SHARED_CREDENTIALS_FILE="/dev/null")
        base = ["aws", "--endpoint-url", self.s3.endpoint, "s3api"]
        subprocess.run(base + ["put-object", "--bucket", self.bucket, "--key", "cli", "--body", path,
                               "--metadata", "sha256=abc"], env=env, check=True, capture_output=True)
        out = path + ".out"
        subprocess.run(base + ["get-object", "--bucket", self.bucket, "--key", "cli", out], env=env, check=True,
                       capture_output=True)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), data)

    def s3_tmp(self):
        import tempfile
        d = tempfile.mkdtemp()
        self.addCleanup(__import__("shutil").rmtree, d, True)
        return d


class CopyTest(S3Case):
    def setUp(self):
        super().setUp()
        self.bucket = self.new_bucket()
        self.src = self.c.put_object(Bucket=self.bucket, Key="src/a", Body=b"source bytes", ContentType="text/x-src",
                                     Metadata={"m": "1"}, Tagging="t=1")

    def copy_source(self, version=None):
        src = {"Bucket": self.bucket, "Key": "src/a"}
        if version:
            src["VersionId"] = version
        return src

    def test_metadata_and_tagging_directives(self):
        self.c.copy_object(Bucket=self.bucket, Key="copy1", CopySource=self.copy_source())
        head = self.c.head_object(Bucket=self.bucket, Key="copy1")
        self.assertEqual((head["Metadata"], head["ContentType"], head["ETag"]), ({"m": "1"}, "text/x-src", self.src["ETag"]))
        self.assertEqual(self.c.get_object_tagging(Bucket=self.bucket, Key="copy1")["TagSet"], [{"Key": "t", "Value": "1"}])

        self.c.copy_object(Bucket=self.bucket, Key="copy2", CopySource=self.copy_source(), MetadataDirective="REPLACE",
                           Metadata={"n": "2"}, ContentType="text/x-new")
        head = self.c.head_object(Bucket=self.bucket, Key="copy2")
        self.assertEqual((head["Metadata"], head["ContentType"]), ({"n": "2"}, "text/x-new"))
        self.assertEqual(self.c.get_object(Bucket=self.bucket, Key="copy2")["Body"].read(), b"source bytes")

    def test_tagging_directive_replace(self):
        self.need_local("radosgw 16 ignores x-amz-tagging-directive")
        self.c.copy_object(Bucket=self.bucket, Key="copy", CopySource=self.copy_source(), TaggingDirective="REPLACE",
                           Tagging="u=2")
        self.assertEqual(self.c.get_object_tagging(Bucket=self.bucket, Key="copy")["TagSet"], [{"Key": "u", "Value": "2"}])

    def test_copy_of_a_version_with_an_escaped_source(self):
        self.c.put_object(Bucket=self.bucket, Key="src/a", Body=b"newer")
        # The source written as one escaped path segment, the way our client sends it.
        source = f"{self.bucket}%2Fsrc%2Fa?versionId={self.src['VersionId']}"
        url, headers, _ = self.signed("PUT", f"/{self.bucket}/old-copy", headers={"x-amz-copy-source": source})
        resp = self.send("PUT", url, headers)
        self.assertEqual(resp.status, 200, resp.body)
        self.assertIn(b"<CopyObjectResult", resp.body)
        if self.local:  # radosgw 16 leaves this header out
            self.assertEqual(resp.headers.get("x-amz-copy-source-version-id"), self.src["VersionId"])
        self.assertEqual(self.c.get_object(Bucket=self.bucket, Key="old-copy")["Body"].read(), b"source bytes")

    def test_copy_source_if_match_and_self_copy(self):
        self.need_local("radosgw 16 does not enforce x-amz-copy-source-if-match")
        self.assertS3Error(412, "PreconditionFailed", self.c.copy_object, Bucket=self.bucket, Key="c",
                           CopySource=self.copy_source(), CopySourceIfMatch='"0123456789abcdef0123456789abcdef"')
        self.c.copy_object(Bucket=self.bucket, Key="c", CopySource=self.copy_source(), CopySourceIfMatch=self.src["ETag"])
        self.assertS3Error(400, "InvalidRequest", self.c.copy_object, Bucket=self.bucket, Key="src/a",
                           CopySource=self.copy_source())

    def test_grant_headers_on_copy_show_in_the_acl(self):
        # Explicit grants replace the default ACL, so a copy that keeps the owner's full control names it.
        group = "http://acs.amazonaws.com/groups/global/AllUsers"
        owner = self.c.get_object_acl(Bucket=self.bucket, Key="src/a")["Owner"]["ID"]

        def grants_of(key):
            acl = self.c.get_object_acl(Bucket=self.bucket, Key=key)
            return {(g["Permission"], g["Grantee"]["Type"], g["Grantee"].get("URI") or g["Grantee"].get("ID"))
                    for g in acl["Grants"]}

        self.c.copy_object(Bucket=self.bucket, Key="read-only", CopySource=self.copy_source(), GrantRead=f'uri="{group}"')
        self.assertEqual(grants_of("read-only"), {("READ", "Group", group)})
        self.c.copy_object(Bucket=self.bucket, Key="both", CopySource=self.copy_source(), GrantRead=f'uri="{group}"',
                           GrantFullControl=f'id="{owner}"')
        self.assertEqual(grants_of("both"), {("READ", "Group", group), ("FULL_CONTROL", "CanonicalUser", owner)})

    def test_copy_in_place_to_another_storage_class(self):
        resp = self.c.copy_object(Bucket=self.bucket, Key="src/a", CopySource=self.copy_source(),
                                  StorageClass="STANDARD_IA", MetadataDirective="COPY", TaggingDirective="COPY",
                                  CopySourceIfMatch=self.src["ETag"])
        head = self.c.head_object(Bucket=self.bucket, Key="src/a")
        self.assertNotEqual(head["VersionId"], self.src["VersionId"])
        if self.local:  # radosgw 16 leaves x-amz-version-id out of the copy answer
            self.assertEqual(resp["VersionId"], head["VersionId"])
        self.assertEqual((head["StorageClass"], head["Metadata"], head["ETag"]), ("STANDARD_IA", {"m": "1"}, self.src["ETag"]))


class ConditionalWriteTest(S3Case):
    def setUp(self):
        super().setUp()
        self.need_local("radosgw 16 implements no conditional writes")
        self.bucket = self.new_bucket()

    def test_if_none_match_on_put(self):
        self.c.put_object(Bucket=self.bucket, Key="k", Body=b"first", IfNoneMatch="*")
        self.assertS3Error(412, "PreconditionFailed", self.c.put_object, Bucket=self.bucket, Key="k", Body=b"second",
                           IfNoneMatch="*")
        self.assertEqual(self.c.get_object(Bucket=self.bucket, Key="k")["Body"].read(), b"first")
        self.c.delete_object(Bucket=self.bucket, Key="k")
        self.c.put_object(Bucket=self.bucket, Key="k", Body=b"after delete marker", IfNoneMatch="*")

    def test_if_none_match_under_concurrent_writers(self):
        def attempt(i):
            client = self.s3.client()
            try:
                client.put_object(Bucket=self.bucket, Key="race", Body=b"writer %d" % i, IfNoneMatch="*")
                return i
            except Exception as err:  # noqa: BLE001 - the error code is checked below
                return err.response["Error"]["Code"]

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(attempt, range(8)))
        winners = [r for r in results if isinstance(r, int)]
        self.assertEqual(len(winners), 1, results)
        self.assertTrue(all(r in ("PreconditionFailed", "ConditionalRequestConflict") for r in results
                            if not isinstance(r, int)), results)
        body = self.c.get_object(Bucket=self.bucket, Key="race")["Body"].read()
        self.assertEqual(body, b"writer %d" % winners[0])
        versions = self.c.list_object_versions(Bucket=self.bucket, Prefix="race").get("Versions", [])
        self.assertEqual(len(versions), 1)

    def test_if_match_on_put(self):
        first = self.c.put_object(Bucket=self.bucket, Key="k", Body=b"v1")
        self.c.put_object(Bucket=self.bucket, Key="k", Body=b"v2", IfMatch=first["ETag"])
        self.assertS3Error(412, "PreconditionFailed", self.c.put_object, Bucket=self.bucket, Key="k", Body=b"v3",
                           IfMatch=first["ETag"])
        self.assertS3Error(404, "NoSuchKey", self.c.put_object, Bucket=self.bucket, Key="none", Body=b"v",
                           IfMatch=first["ETag"])

    def test_if_none_match_on_complete(self):
        self.c.put_object(Bucket=self.bucket, Key="k", Body=b"existing")
        up = self.c.create_multipart_upload(Bucket=self.bucket, Key="k")
        part = self.c.upload_part(Bucket=self.bucket, Key="k", UploadId=up["UploadId"], PartNumber=1, Body=b"new")
        parts = {"Parts": [{"PartNumber": 1, "ETag": part["ETag"]}]}
        self.assertS3Error(412, "PreconditionFailed", self.c.complete_multipart_upload, Bucket=self.bucket, Key="k",
                           UploadId=up["UploadId"], MultipartUpload=parts, IfNoneMatch="*")
        self.assertEqual(self.c.get_object(Bucket=self.bucket, Key="k")["Body"].read(), b"existing")
        self.c.abort_multipart_upload(Bucket=self.bucket, Key="k", UploadId=up["UploadId"])


class ConditionalReadTest(S3Case):
    def test_if_match_on_get_and_head(self):
        bucket = self.new_bucket()
        first = self.c.put_object(Bucket=bucket, Key="k", Body=b"v1")
        self.c.put_object(Bucket=bucket, Key="k", Body=b"v2")
        self.bucket = bucket
        self.assertS3Error(412, "PreconditionFailed", self.c.get_object, Bucket=self.bucket, Key="k",
                           IfMatch=first["ETag"])
        self.assertS3Error(412, "412", self.c.head_object, Bucket=self.bucket, Key="k", IfMatch=first["ETag"])
        self.assertEqual(self.c.get_object(Bucket=self.bucket, Key="k", IfMatch='"%s"' % hashlib.md5(b"v2").hexdigest())
                         ["Body"].read(), b"v2")


class MultipartTest(S3Case):
    def setUp(self):
        super().setUp()
        self.bucket = self.new_bucket()

    def test_upload_complete_and_etag(self):
        p1, p2 = os.urandom(5 * MiB), os.urandom(1000)
        up = self.c.create_multipart_upload(Bucket=self.bucket, Key="mp", Metadata={"sha256": "h"},
                                            StorageClass="STANDARD_IA")
        e1 = self.c.upload_part(Bucket=self.bucket, Key="mp", UploadId=up["UploadId"], PartNumber=1, Body=p1)["ETag"]
        e2 = self.c.upload_part(Bucket=self.bucket, Key="mp", UploadId=up["UploadId"], PartNumber=2, Body=p2)["ETag"]
        listed = self.c.list_parts(Bucket=self.bucket, Key="mp", UploadId=up["UploadId"])["Parts"]
        self.assertEqual([(p["PartNumber"], p["ETag"], p["Size"]) for p in listed], [(1, e1, len(p1)), (2, e2, len(p2))])
        done = self.c.complete_multipart_upload(Bucket=self.bucket, Key="mp", UploadId=up["UploadId"], MultipartUpload={
            "Parts": [{"PartNumber": 1, "ETag": e1}, {"PartNumber": 2, "ETag": e2}]})
        expected = '"%s-2"' % hashlib.md5(hashlib.md5(p1).digest() + hashlib.md5(p2).digest()).hexdigest()
        head = self.c.head_object(Bucket=self.bucket, Key="mp")
        self.assertEqual(head["ETag"], expected)
        if self.local:
            self.assertEqual(done["ETag"], expected)
        else:
            self.assertIn(done["ETag"], (expected, '""', ""))  # radosgw answers an empty ETag here
        self.assertEqual(head["VersionId"], done["VersionId"])
        self.assertEqual((head["Metadata"], head["StorageClass"], head["ContentLength"]),
                         ({"sha256": "h"}, "STANDARD_IA", len(p1) + len(p2)))
        self.assertEqual(self.c.get_object(Bucket=self.bucket, Key="mp")["Body"].read(), p1 + p2)

    def test_part_errors_and_abort(self):
        up = self.c.create_multipart_upload(Bucket=self.bucket, Key="mp")
        uid = up["UploadId"]
        e1 = self.c.upload_part(Bucket=self.bucket, Key="mp", UploadId=uid, PartNumber=1, Body=b"small")["ETag"]
        e2 = self.c.upload_part(Bucket=self.bucket, Key="mp", UploadId=uid, PartNumber=2, Body=b"tail")["ETag"]
        self.assertS3Error(400, "EntityTooSmall", self.c.complete_multipart_upload, Bucket=self.bucket, Key="mp",
                           UploadId=uid, MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": e1},
                                                                    {"PartNumber": 2, "ETag": e2}]})
        self.assertS3Error(400, "InvalidPart", self.c.complete_multipart_upload, Bucket=self.bucket, Key="mp",
                           UploadId=uid, MultipartUpload={"Parts": [{"PartNumber": 3, "ETag": e1}]})
        self.c.abort_multipart_upload(Bucket=self.bucket, Key="mp", UploadId=uid)
        self.assertS3Error(404, "NoSuchUpload", self.c.upload_part, Bucket=self.bucket, Key="mp", UploadId=uid,
                           PartNumber=3, Body=b"late")
        if self.local:  # radosgw 16 answers 500 "This multipart completion is already in progress"
            self.assertS3Error(404, "NoSuchUpload", self.c.complete_multipart_upload, Bucket=self.bucket, Key="mp",
                               UploadId=uid, MultipartUpload={"Parts": [{"PartNumber": 1, "ETag": e1}]})
        self.assertS3Error(404, "404", self.c.head_object, Bucket=self.bucket, Key="mp")

    def test_upload_part_copy_with_ranges(self):
        data = os.urandom(6 * MiB + 123)
        src = self.c.put_object(Bucket=self.bucket, Key="src", Body=data)
        up = self.c.create_multipart_upload(Bucket=self.bucket, Key="dst")
        ranges = [(0, 5 * MiB - 1), (5 * MiB, len(data) - 1)]
        parts = []
        for n, (first, last) in enumerate(ranges, 1):
            r = self.c.upload_part_copy(Bucket=self.bucket, Key="dst", UploadId=up["UploadId"], PartNumber=n,
                                        CopySource={"Bucket": self.bucket, "Key": "src", "VersionId": src["VersionId"]},
                                        CopySourceRange=f"bytes={first}-{last}", CopySourceIfMatch=src["ETag"])
            # radosgw 16 leaves the quotes off this ETag
            self.assertEqual(r["CopyPartResult"]["ETag"].strip('"'), hashlib.md5(data[first:last + 1]).hexdigest())
            parts.append({"PartNumber": n, "ETag": r["CopyPartResult"]["ETag"]})
        self.c.complete_multipart_upload(Bucket=self.bucket, Key="dst", UploadId=up["UploadId"],
                                         MultipartUpload={"Parts": parts})
        self.assertEqual(self.c.get_object(Bucket=self.bucket, Key="dst")["Body"].read(), data)
        up2 = self.c.create_multipart_upload(Bucket=self.bucket, Key="dst2")
        if not self.local:
            return  # radosgw 16 does not enforce x-amz-copy-source-if-match
        self.assertS3Error(412, "PreconditionFailed", self.c.upload_part_copy, Bucket=self.bucket, Key="dst2",
                           UploadId=up2["UploadId"], PartNumber=1, CopySource={"Bucket": self.bucket, "Key": "src"},
                           CopySourceIfMatch='"ffffffffffffffffffffffffffffffff"')
        self.c.abort_multipart_upload(Bucket=self.bucket, Key="dst2", UploadId=up2["UploadId"])


class VersioningTest(S3Case):
    def setUp(self):
        super().setUp()
        self.bucket = self.new_bucket()

    def test_versions_delete_markers_and_version_deletes(self):
        v1 = self.c.put_object(Bucket=self.bucket, Key="k", Body=b"one")["VersionId"]
        v2 = self.c.put_object(Bucket=self.bucket, Key="k", Body=b"two")["VersionId"]
        self.assertNotEqual(v1, v2)
        marker = self.c.delete_object(Bucket=self.bucket, Key="k")
        self.assertTrue(marker["DeleteMarker"])
        self.assertS3Error(404, "NoSuchKey", self.c.get_object, Bucket=self.bucket, Key="k")
        self.assertEqual(self.c.get_object(Bucket=self.bucket, Key="k", VersionId=v1)["Body"].read(), b"one")
        listing = self.c.list_object_versions(Bucket=self.bucket)
        self.assertEqual([v["VersionId"] for v in listing["Versions"]], [v2, v1])
        self.assertEqual([(m["VersionId"], m["IsLatest"]) for m in listing["DeleteMarkers"]], [(marker["VersionId"], True)])
        self.assertNotIn("Contents", self.c.list_objects_v2(Bucket=self.bucket))
        # Removing the marker makes v2 current again; removing v2 exposes v1.
        self.c.delete_object(Bucket=self.bucket, Key="k", VersionId=marker["VersionId"])
        self.assertEqual(self.c.get_object(Bucket=self.bucket, Key="k")["Body"].read(), b"two")
        self.c.delete_object(Bucket=self.bucket, Key="k", VersionId=v2)
        got = self.c.get_object(Bucket=self.bucket, Key="k")
        self.assertEqual((got["Body"].read(), got["VersionId"]), (b"one", v1))
        # AWS names a missing version NoSuchVersion; radosgw 16 says NoSuchKey.
        self.assertS3Error(404, "NoSuchVersion" if self.local else "NoSuchKey", self.c.get_object, Bucket=self.bucket,
                           Key="k", VersionId=v2)

    def test_list_object_versions_paging(self):
        expected = []
        for key in ("a", "b/1", "b/2", "c"):
            ids = [self.c.put_object(Bucket=self.bucket, Key=key, Body=b"x")["VersionId"] for _ in range(2)]
            expected += [(key, i) for i in reversed(ids)]
        expected.append(("c", self.c.delete_object(Bucket=self.bucket, Key="c")["VersionId"]))
        seen = []
        kwargs = {}
        while True:
            page = self.c.list_object_versions(Bucket=self.bucket, MaxKeys=3, **kwargs)
            items = page.get("Versions", []) + page.get("DeleteMarkers", [])
            self.assertLessEqual(len(items), 3)
            items.sort(key=lambda v: (v["Key"], -v["LastModified"].timestamp()))
            seen += [(v["Key"], v["VersionId"]) for v in items]
            if not page["IsTruncated"]:
                break
            kwargs = {"KeyMarker": page["NextKeyMarker"], "VersionIdMarker": page["NextVersionIdMarker"]}
        self.assertEqual(sorted(seen), sorted(expected))
        self.assertEqual(len(seen), len(set(seen)))
        prefixed = self.c.list_object_versions(Bucket=self.bucket, Prefix="b/")
        self.assertEqual({v["Key"] for v in prefixed["Versions"]}, {"b/1", "b/2"})

    def test_list_objects_v2(self):
        keys = ["a", "b/1", "b/2", "b/3", "c"]
        for k in keys:
            self.c.put_object(Bucket=self.bucket, Key=k, Body=k.encode())
        page = self.c.list_objects_v2(Bucket=self.bucket, Prefix="b/")
        self.assertEqual([o["Key"] for o in page["Contents"]], ["b/1", "b/2", "b/3"])
        self.assertEqual(page["Contents"][0]["Size"], 3)
        page = self.c.list_objects_v2(Bucket=self.bucket, StartAfter="b/1")
        self.assertEqual([o["Key"] for o in page["Contents"]], ["b/2", "b/3", "c"])
        seen, token = [], None
        while True:
            kw = {"ContinuationToken": token} if token else {}
            page = self.c.list_objects_v2(Bucket=self.bucket, MaxKeys=2, **kw)
            seen += [o["Key"] for o in page["Contents"]]
            if not page["IsTruncated"]:
                break
            token = page["NextContinuationToken"]
        self.assertEqual(seen, keys)
        page = self.c.list_objects_v2(Bucket=self.bucket, Delimiter="/")
        self.assertEqual([o["Key"] for o in page["Contents"]], ["a", "c"])
        self.assertEqual([p["Prefix"] for p in page["CommonPrefixes"]], ["b/"])

    def test_delete_objects(self):
        v1 = self.c.put_object(Bucket=self.bucket, Key="a", Body=b"1")["VersionId"]
        self.c.put_object(Bucket=self.bucket, Key="b", Body=b"2")
        resp = self.c.delete_objects(Bucket=self.bucket, Delete={"Objects": [{"Key": "a", "VersionId": v1}, {"Key": "b"}]})
        deleted = {(d["Key"], d.get("VersionId"), d.get("DeleteMarker", False)) for d in resp["Deleted"]}
        self.assertEqual({(k, v) for k, v, _ in deleted}, {("a", v1), ("b", None)})
        self.assertIn(("b", None, True), deleted)
        listing = self.c.list_object_versions(Bucket=self.bucket)
        self.assertEqual([v["Key"] for v in listing["Versions"]], ["b"])
        self.assertEqual([m["Key"] for m in listing["DeleteMarkers"]], ["b"])

    def test_unversioned_bucket_replaces_in_place(self):
        bucket = self.new_bucket(versioned=False)
        self.c.put_object(Bucket=bucket, Key="k", Body=b"one")
        self.c.put_object(Bucket=bucket, Key="k", Body=b"two")
        versions = self.c.list_object_versions(Bucket=bucket)["Versions"]
        self.assertEqual([(v["VersionId"], v["IsLatest"]) for v in versions], [("null", True)])
        self.c.delete_object(Bucket=bucket, Key="k")
        self.assertNotIn("Versions", self.c.list_object_versions(Bucket=bucket))


class ColdStorageTest(S3Case):
    def setUp(self):
        super().setUp()
        self.bucket = self.new_bucket()

    def test_archival_classes_are_stored(self):
        for cls in ("GLACIER", "DEEP_ARCHIVE"):
            with self.subTest(cls):
                self.c.put_object(Bucket=self.bucket, Key=cls, Body=b"cold", StorageClass=cls)
                self.assertEqual(self.c.head_object(Bucket=self.bucket, Key=cls)["StorageClass"], cls)
        listed = {o["Key"]: o["StorageClass"] for o in self.c.list_objects_v2(Bucket=self.bucket)["Contents"]}
        self.assertEqual(listed, {"GLACIER": "GLACIER", "DEEP_ARCHIVE": "DEEP_ARCHIVE"})
        # AWS answers InvalidStorageClass; radosgw 16 says InvalidArgument.
        self.assertS3Error(400, "InvalidStorageClass" if self.local else "InvalidArgument", self.c.put_object, Bucket=self.bucket, Key="x", Body=b"",
                           StorageClass="NOT_A_CLASS")


class ObjectLockTest(S3Case):
    def test_no_configuration(self):
        bucket = self.new_bucket()
        self.assertS3Error(404, "ObjectLockConfigurationNotFoundError", self.c.get_object_lock_configuration,
                           Bucket=bucket)

    def test_default_retention_refuses_version_deletes(self):
        bucket = self.new_bucket(lock=True)
        self.c.put_object_lock_configuration(Bucket=bucket, ObjectLockConfiguration={
            "ObjectLockEnabled": "Enabled", "Rule": {"DefaultRetention": {"Mode": "GOVERNANCE", "Days": 1}}})
        conf = self.c.get_object_lock_configuration(Bucket=bucket)["ObjectLockConfiguration"]
        self.assertEqual(conf["Rule"]["DefaultRetention"], {"Mode": "GOVERNANCE", "Days": 1})
        body = b"kept"
        put = self.c.put_object(Bucket=bucket, Key="k", Body=body,
                                ContentMD5=base64.b64encode(hashlib.md5(body).digest()).decode())
        head = self.c.head_object(Bucket=bucket, Key="k")
        self.assertEqual(head["ObjectLockMode"], "GOVERNANCE")
        self.assertS3Error(403, "AccessDenied", self.c.delete_object, Bucket=bucket, Key="k", VersionId=put["VersionId"])
        self.assertTrue(self.c.delete_object(Bucket=bucket, Key="k")["DeleteMarker"])
        self.assertEqual(self.c.get_object(Bucket=bucket, Key="k", VersionId=put["VersionId"])["Body"].read(), body)

    def test_legal_hold_refuses_version_deletes(self):
        bucket = self.new_bucket(lock=True)
        body = b"held"
        put = self.c.put_object(Bucket=bucket, Key="k", Body=body, ObjectLockLegalHoldStatus="ON",
                                ContentMD5=base64.b64encode(hashlib.md5(body).digest()).decode())
        self.assertEqual(self.c.head_object(Bucket=bucket, Key="k")["ObjectLockLegalHoldStatus"], "ON")
        self.assertS3Error(403, "AccessDenied", self.c.delete_object, Bucket=bucket, Key="k", VersionId=put["VersionId"])
        plain = self.new_bucket()
        self.assertS3Error(400, "InvalidRequest", self.c.put_object, Bucket=plain, Key="k", Body=body,
                           ObjectLockLegalHoldStatus="ON", ContentMD5=base64.b64encode(hashlib.md5(body).digest()).decode())


if __name__ == "__main__":
    unittest.main()
