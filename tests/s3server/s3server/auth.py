"""AWS Signature Version 4 verification for S3 requests (header and query forms)."""

import calendar
import hashlib
import hmac
import re
import time
import urllib.parse
from email.utils import parsedate_to_datetime

from .errors import S3Error

ALGORITHM = "AWS4-HMAC-SHA256"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()

UNSIGNED = "UNSIGNED-PAYLOAD"
STREAMING_SIGNED = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"
STREAMING_SIGNED_TRAILER = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"
STREAMING_UNSIGNED_TRAILER = "STREAMING-UNSIGNED-PAYLOAD-TRAILER"
PAYLOAD_MODES = {UNSIGNED, STREAMING_SIGNED, STREAMING_SIGNED_TRAILER, STREAMING_UNSIGNED_TRAILER}

_HEX64 = re.compile(r"^[0-9a-f]{64}$")
_SPACES = re.compile(r"\s+")


class AuthContext:
    """What a verified request tells the body reader: how the payload must be checked."""

    def __init__(self, payload_hash, signing_key=None, signature=None, amz_date=None, scope=None):
        self.payload_hash = payload_hash
        self.signing_key = signing_key
        self.signature = signature
        self.amz_date = amz_date
        self.scope = scope

    def chunk_signature(self, previous, chunk_sha256_hex):
        string_to_sign = "\n".join([
            "AWS4-HMAC-SHA256-PAYLOAD", self.amz_date, self.scope, previous,
            EMPTY_SHA256, chunk_sha256_hex])
        return hmac.new(self.signing_key, string_to_sign.encode(), hashlib.sha256).hexdigest()

    def trailer_signature(self, previous, trailer_bytes):
        string_to_sign = "\n".join([
            "AWS4-HMAC-SHA256-TRAILER", self.amz_date, self.scope, previous,
            hashlib.sha256(trailer_bytes).hexdigest()])
        return hmac.new(self.signing_key, string_to_sign.encode(), hashlib.sha256).hexdigest()


def _hmac(key, msg):
    return hmac.new(key, msg.encode(), hashlib.sha256).digest()


def signing_key(secret, date, region, service):
    k = _hmac(("AWS4" + secret).encode(), date)
    k = _hmac(k, region)
    k = _hmac(k, service)
    return _hmac(k, "aws4_request")


def _encode(text, safe):
    return urllib.parse.quote(text, safe=safe)


def canonical_uris(raw_path):
    """The canonical URI as S3 builds it (each byte encoded once), and the raw path as a fallback
    for clients that sign the path exactly as they send it."""
    normal = _encode(urllib.parse.unquote(raw_path), "/~")
    return [normal] if normal == raw_path else [normal, raw_path]


def canonical_query(raw_query, drop=()):
    pairs = []
    if raw_query:
        for part in raw_query.split("&"):
            if not part:
                continue
            name, sep, value = part.partition("=")
            name = urllib.parse.unquote(name)
            if name in drop:
                continue
            value = urllib.parse.unquote(value)
            pairs.append((_encode(name, "~"), _encode(value, "~")))
    pairs.sort()
    return "&".join(f"{n}={v}" for n, v in pairs)


def parse_amz_date(value):
    """Seconds since the epoch for an x-amz-date (basic ISO 8601) or an HTTP date."""
    try:
        return float(calendar.timegm(time.strptime(value, "%Y%m%dT%H%M%SZ")))
    except (ValueError, TypeError):
        pass
    try:
        return parsedate_to_datetime(value).timestamp()
    except (ValueError, TypeError, IndexError):
        return None


def _parse_authorization(value):
    if not value.startswith(ALGORITHM + " "):
        raise S3Error(400, "AuthorizationHeaderMalformed",
                      "The authorization header is malformed; only AWS4-HMAC-SHA256 is supported.")
    fields = {}
    for item in value[len(ALGORITHM) + 1:].split(","):
        name, _, val = item.strip().partition("=")
        fields[name] = val
    if not all(k in fields for k in ("Credential", "SignedHeaders", "Signature")):
        raise S3Error(400, "AuthorizationHeaderMalformed", "The authorization header is malformed.")
    return fields["Credential"], fields["SignedHeaders"], fields["Signature"]


def verify(method, raw_path, raw_query, headers, access_key, secret_key, now, max_skew):
    """Checks the request's signature; returns an AuthContext or raises S3Error."""
    query = urllib.parse.parse_qs(raw_query, keep_blank_values=True)
    auth = headers.get("Authorization")
    presigned = auth is None and "X-Amz-Algorithm" in query
    if auth is None and not presigned:
        raise S3Error(403, "AccessDenied", "Anonymous access is not allowed.")

    if presigned:
        if query["X-Amz-Algorithm"][0] != ALGORITHM:
            raise S3Error(400, "AuthorizationQueryParametersError", "X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\"")
        try:
            credential = query["X-Amz-Credential"][0]
            signed_headers = query["X-Amz-SignedHeaders"][0]
            signature = query["X-Amz-Signature"][0]
            amz_date_text = query["X-Amz-Date"][0]
            expires = int(query["X-Amz-Expires"][0])
        except (KeyError, ValueError):
            raise S3Error(400, "AuthorizationQueryParametersError",
                          "Query-string authentication version 4 requires the X-Amz-Algorithm, X-Amz-Credential, "
                          "X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders, and X-Amz-Expires parameters.")
        payload_hash = UNSIGNED
    else:
        credential, signed_headers, signature = _parse_authorization(auth)
        amz_date_text = headers.get("x-amz-date") or headers.get("Date")
        payload_hash = headers.get("x-amz-content-sha256")
        if payload_hash is None:
            raise S3Error(400, "InvalidRequest", "Missing required header for this request: x-amz-content-sha256")
        if payload_hash not in PAYLOAD_MODES and not _HEX64.match(payload_hash):
            raise S3Error(400, "InvalidArgument", "x-amz-content-sha256 must be UNSIGNED-PAYLOAD, "
                          "STREAMING-AWS4-HMAC-SHA256-PAYLOAD, or a valid sha256 value.")

    parts = credential.split("/")
    if len(parts) != 5 or parts[4] != "aws4_request":
        raise S3Error(400, "AuthorizationHeaderMalformed", f"The credential is malformed: {credential}")
    key_id, scope_date, region, service, _ = parts
    if key_id != access_key:
        raise S3Error(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.")

    if not amz_date_text:
        raise S3Error(403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header")
    signed_at = parse_amz_date(amz_date_text)
    if signed_at is None:
        raise S3Error(403, "AccessDenied", "AWS authentication requires a valid Date or x-amz-date header")
    if presigned:
        if now > signed_at + expires:
            raise S3Error(403, "AccessDenied", "Request has expired")
        if signed_at - now > max_skew:
            raise S3Error(403, "RequestTimeTooSkewed",
                          "The difference between the request time and the current time is too large.")
    elif max_skew >= 0 and abs(now - signed_at) > max_skew:
        raise S3Error(403, "RequestTimeTooSkewed",
                      "The difference between the request time and the current time is too large.",
                      RequestTime=amz_date_text,
                      ServerTime=time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(now)),
                      MaxAllowedSkewMilliseconds=str(int(max_skew * 1000)))
    amz_date = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(signed_at))
    if amz_date[:8] != scope_date:
        raise S3Error(403, "SignatureDoesNotMatch", "The credential date does not match the request date.")

    names = signed_headers.split(";")
    if "host" not in names:
        raise S3Error(403, "AccessDenied", "The host header must be signed.")
    present = {k.lower() for k in headers.keys()}
    unsigned = sorted(h for h in present if h.startswith("x-amz-") and h not in names)
    if unsigned and not presigned:
        raise S3Error(403, "AccessDenied", "There were headers present in the request which were not signed",
                      HeadersNotSigned=", ".join(unsigned))
    lines = []
    for name in names:
        values = headers.get_all(name) or []
        if not values and name not in present:
            raise S3Error(403, "SignatureDoesNotMatch", f"Signed header {name} is missing from the request.")
        joined = ",".join(_SPACES.sub(" ", v.strip()) for v in values)
        lines.append(f"{name}:{joined}\n")
    canonical_headers = "".join(lines)
    cquery = canonical_query(raw_query, drop=("X-Amz-Signature",) if presigned else ())

    key = signing_key(secret_key, scope_date, region, service)
    scope = f"{scope_date}/{region}/{service}/aws4_request"
    for curi in canonical_uris(raw_path):
        canonical_request = "\n".join([method, curi, cquery, canonical_headers, signed_headers, payload_hash])
        string_to_sign = "\n".join([ALGORITHM, amz_date, scope,
                                    hashlib.sha256(canonical_request.encode()).hexdigest()])
        expected = hmac.new(key, string_to_sign.encode(), hashlib.sha256).hexdigest()
        if hmac.compare_digest(expected, signature):
            return AuthContext(payload_hash, key, signature, amz_date, scope)
    raise S3Error(403, "SignatureDoesNotMatch",
                  "The request signature we calculated does not match the signature you provided. "
                  "Check your key and signing method.",
                  AWSAccessKeyId=key_id, StringToSign=string_to_sign, CanonicalRequest=canonical_request)
