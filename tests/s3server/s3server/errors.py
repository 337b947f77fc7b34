"""The S3 error answer: an HTTP status, a code and a message, plus optional extra XML fields."""


class S3Error(Exception):
    def __init__(self, status, code, message, headers=None, **fields):
        super().__init__(f"{status} {code}: {message}")
        self.status = status
        self.code = code
        self.message = message
        self.headers = headers or {}
        self.fields = fields


def no_such_bucket(name):
    return S3Error(404, "NoSuchBucket", "The specified bucket does not exist", BucketName=name)


def no_such_key(key, headers=None):
    return S3Error(404, "NoSuchKey", "The specified key does not exist.", headers=headers, Key=key)


def precondition_failed(condition):
    return S3Error(412, "PreconditionFailed", "At least one of the pre-conditions you specified did not hold",
                   Condition=condition)


def not_implemented(what):
    return S3Error(501, "NotImplemented", "A header you provided implies functionality that is not implemented",
                   Header=what)
