"""Small helpers to write S3 XML answers and read XML request bodies."""

import time
import urllib.parse
import xml.etree.ElementTree as ET
from email.utils import formatdate
from xml.sax.saxutils import escape

from .errors import S3Error

NS = "http://s3.amazonaws.com/doc/2006-03-01/"


def esc(value):
    return escape(str(value), {'"': "&quot;"})


def el(tag, value):
    return f"<{tag}>{esc(value)}</{tag}>"


def document(root, inner):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<{root} xmlns="{NS}">{inner}</{root}>').encode()


def iso(t):
    ms = int(round((t - int(t)) * 1000))
    if ms == 1000:
        t, ms = t + 1, 0
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(int(t))) + f".{ms:03d}Z"


def http_date(t):
    return formatdate(t, usegmt=True)


def url_encode_if(value, encoding_type):
    return urllib.parse.quote(value, safe="/") if encoding_type == "url" else value


def parse(body):
    """Parses an XML request body; returns the root with namespaces stripped from tags."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        raise S3Error(400, "MalformedXML",
                      "The XML you provided was not well-formed or did not validate against our published schema")
    for node in root.iter():
        if isinstance(node.tag, str) and "}" in node.tag:
            node.tag = node.tag.split("}", 1)[1]
    return root


def text(node, path, default=None):
    found = node.find(path)
    return found.text if found is not None and found.text is not None else default
