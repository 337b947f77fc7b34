"""Receives a request body into a file while hashing it, for plain and aws-chunked encodings."""

import base64
import hashlib
import hmac
import os
import queue
import threading
import zlib

from . import auth
from .errors import S3Error

CHUNK = 1 << 20


class ConnectionDropped(Exception):
    """Raised after the server cut a connection on purpose (fault injection)."""


class _Crc32:
    def __init__(self):
        self.value = 0

    def update(self, data):
        self.value = zlib.crc32(data, self.value)

    def digest(self):
        return self.value.to_bytes(4, "big")


def _new_hasher(algorithm):
    if algorithm == "crc32":
        return _Crc32()
    if algorithm == "sha1":
        return hashlib.sha1()
    if algorithm == "sha256":
        return hashlib.sha256()
    return None  # crc32c and crc64nvme are kept as given, not recomputed


CHECKSUM_ALGORITHMS = ("crc32", "crc32c", "crc64nvme", "sha1", "sha256")


class BodyInfo:
    def __init__(self, size, md5, checksums):
        self.size = size
        self.md5 = md5  # raw digest
        self.checksums = checksums  # algorithm -> base64 value, as verified or as given


class BodyReader:
    """Reads the request body of one request from the handler's rfile.

    `drop_after`: when set, the connection is cut once that many body bytes were read."""

    def __init__(self, handler, auth_ctx, drop_after=None):
        self.handler = handler
        self.rfile = handler.rfile
        self.headers = handler.headers
        self.auth = auth_ctx
        self.drop_after = drop_after
        self.received = 0  # raw bytes taken from the socket
        encoding = [e.strip().lower() for e in (self.headers.get("Content-Encoding") or "").split(",") if e.strip()]
        payload = auth_ctx.payload_hash if auth_ctx else auth.UNSIGNED
        self.chunked = "aws-chunked" in encoding or payload.startswith("STREAMING-")
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            raise S3Error(501, "NotImplemented", "A header you provided implies functionality that is not implemented",
                          Header="Transfer-Encoding")
        length = self.headers.get("Content-Length")
        if length is None:
            self.raw_length = 0
        else:
            try:
                self.raw_length = int(length)
            except ValueError:
                raise S3Error(400, "InvalidArgument", "Invalid Content-Length")
        if self.chunked:
            decoded = self.headers.get("x-amz-decoded-content-length")
            if decoded is None:
                raise S3Error(411, "MissingContentLength", "You must provide the Content-Length HTTP header.")
            self.length = int(decoded)
        else:
            self.length = self.raw_length
        self.consumed = False

    # -- raw reading ------------------------------------------------------------------------------
    def _raw(self, buf):
        """Reads up to len(buf) bytes of the raw body into buf; returns the count."""
        want = len(buf)
        if self.drop_after is not None:
            left = self.drop_after - self.received
            if left <= 0:
                self.handler.drop_connection()
                raise ConnectionDropped()
            want = min(want, left)
        n = self.rfile.readinto(buf[:want])
        if not n:
            raise S3Error(400, "IncompleteBody", "You did not provide the number of bytes specified by the Content-Length HTTP header")
        self.received += n
        return n

    def _raw_exact(self, size):
        out = bytearray(size)
        view = memoryview(out)
        got = 0
        while got < size:
            got += self._raw(view[got:])
        return bytes(out)

    def _raw_line(self, limit=4096):
        line = bytearray()
        while not line.endswith(b"\r\n"):
            if len(line) > limit:
                raise S3Error(400, "InvalidChunkSizeError", "Malformed chunk header")
            line += self._raw_exact(1)
        return bytes(line[:-2])

    def discard(self):
        """Reads and drops whatever is left of the body (used before an early error answer)."""
        left = self.raw_length - self.received
        if left <= 0:
            self.consumed = True
            return
        self.handler.send_continue()
        buf = bytearray(CHUNK)
        view = memoryview(buf)
        while left > 0:
            left -= self._raw(view[:min(left, CHUNK)])
        self.consumed = True

    # -- decoded reading --------------------------------------------------------------------------
    def receive(self, fd, want_checksums=()):
        """Copies the decoded body to fd; verifies payload hash, Content-MD5 and checksums."""
        self.handler.send_continue()
        md5 = hashlib.md5()
        hashers = {}
        header_sums = {}
        for algo in CHECKSUM_ALGORITHMS:
            value = self.headers.get("x-amz-checksum-" + algo)
            if value is not None:
                header_sums[algo] = value
        trailer_names = [t.strip().lower() for t in (self.headers.get("x-amz-trailer") or "").split(",") if t.strip()]
        for algo in set(header_sums) | {t[len("x-amz-checksum-"):] for t in trailer_names
                                         if t.startswith("x-amz-checksum-")} | set(want_checksums):
            h = _new_hasher(algo)
            if h is not None:
                hashers[algo] = h
        payload_sha = None
        if self.auth and len(self.auth.payload_hash) == 64:
            payload_sha = hashlib.sha256()

        def consume(view):
            md5.update(view)
            for h in hashers.values():
                h.update(view)
            if payload_sha is not None:
                payload_sha.update(view)
            off = 0
            while off < len(view):
                off += os.write(fd, view[off:])

        buf = bytearray(CHUNK)
        mv = memoryview(buf)
        trailers = {}
        if not self.chunked and self.length > 4 * CHUNK:
            self._receive_pipelined(consume)
            total = self.length
        elif not self.chunked:
            left = self.length
            while left > 0:
                n = self._raw(mv[:min(left, CHUNK)])
                consume(mv[:n])
                left -= n
            total = self.length
        else:
            total, trailers = self._receive_chunked(mv, consume)
            if total != self.length:
                raise S3Error(400, "IncompleteBody", "The decoded body does not match x-amz-decoded-content-length")
        self.consumed = True

        if payload_sha is not None and payload_sha.hexdigest() != self.auth.payload_hash:
            raise S3Error(400, "XAmzContentSHA256Mismatch",
                          "The provided 'x-amz-content-sha256' header does not match what was computed.",
                          ClientComputedContentSHA256=self.auth.payload_hash,
                          S3ComputedContentSHA256=payload_sha.hexdigest())
        content_md5 = self.headers.get("Content-MD5")
        if content_md5 is not None:
            try:
                given = base64.b64decode(content_md5, validate=True)
            except ValueError:
                given = b""
            if len(given) != 16:
                raise S3Error(400, "InvalidDigest", "The Content-MD5 you specified was invalid.")
            if given != md5.digest():
                raise S3Error(400, "BadDigest", "The Content-MD5 you specified did not match what we received.")
        sums = dict(header_sums)
        for name, value in trailers.items():
            if name.startswith("x-amz-checksum-"):
                sums[name[len("x-amz-checksum-"):]] = value
        for algo, value in sums.items():
            h = hashers.get(algo)
            if h is not None and base64.b64encode(h.digest()).decode() != value.strip():
                raise S3Error(400, "BadDigest", f"The {algo.upper()} you specified did not match the calculated checksum.")
        for algo in want_checksums:
            if algo not in sums and algo in hashers:
                sums[algo] = base64.b64encode(hashers[algo].digest()).decode()
        return BodyInfo(total, md5.digest(), sums)

    def _receive_pipelined(self, consume):
        """Receives on this thread while another hashes and writes the previous buffer: socket
        reads, hashing and file writes all release the GIL, so the two overlap."""
        free = queue.Queue()
        full = queue.Queue()
        for _ in range(3):
            free.put(bytearray(CHUNK))
        failure = []

        def worker():
            while True:
                item = full.get()
                if item is None:
                    return
                buf, n = item
                try:
                    if not failure:
                        consume(memoryview(buf)[:n])
                except BaseException as err:  # reported by the receiving thread
                    failure.append(err)
                free.put(buf)

        thread = threading.Thread(target=worker, daemon=True)
        thread.start()
        try:
            left = self.length
            while left > 0 and not failure:
                buf = free.get()
                view = memoryview(buf)
                n = 0
                want = min(left, CHUNK)
                while n < want:
                    n += self._raw(view[n:want])
                full.put((buf, n))
                left -= n
        finally:
            full.put(None)
            thread.join()
        if failure:
            raise failure[0]

    def _receive_chunked(self, mv, consume):
        signed = self.auth.payload_hash in (auth.STREAMING_SIGNED, auth.STREAMING_SIGNED_TRAILER)
        previous = self.auth.signature
        total = 0
        while True:
            header = self._raw_line().decode("latin-1")
            size_text, _, ext = header.partition(";")
            try:
                size = int(size_text.strip(), 16)
            except ValueError:
                raise S3Error(400, "InvalidChunkSizeError", "Malformed chunk size")
            chunk_sha = hashlib.sha256() if signed else None
            left = size
            while left > 0:
                n = self._raw(mv[:min(left, CHUNK)])
                consume(mv[:n])
                if chunk_sha is not None:
                    chunk_sha.update(mv[:n])
                left -= n
            total += size
            if signed:
                name, _, sig = ext.partition("=")
                expected = self.auth.chunk_signature(previous, chunk_sha.hexdigest())
                if name.strip() != "chunk-signature" or not hmac.compare_digest(sig.strip(), expected):
                    raise S3Error(403, "SignatureDoesNotMatch", "The chunk signature does not match.")
                previous = expected
            if size == 0:
                break
            if self._raw_exact(2) != b"\r\n":
                raise S3Error(400, "IncompleteBody", "Malformed chunk terminator")
        trailers = {}
        # Trailer lines follow the last chunk, ended by an empty line.
        while True:
            line = self._raw_line()
            if not line:
                break
            name, _, value = line.decode("latin-1").partition(":")
            trailers[name.strip().lower()] = value.strip()
        return total, trailers
