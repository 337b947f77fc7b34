"""An S3-compatible server for tests: real HTTP, SigV4, versioning, cold storage and fault injection."""
