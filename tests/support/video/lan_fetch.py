#!/usr/bin/python3
"""A LAN client of the station's retrieval endpoint.

    lan_fetch.py URL TOKEN

Sends one GET with "Authorization: Bearer TOKEN" (straight to the URL's
host: no proxy) and prints one line: the status code, the Content-Type, the
body's length and the body's SHA-256 in lowercase hex, separated by spaces.
Gives up after 20 s.
"""
import hashlib
import http.client
import sys
import urllib.parse


def main():
    url, token = sys.argv[1], sys.argv[2]
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=20)
    path = parts.path + ("?" + parts.query if parts.query else "")
    conn.request("GET", path, headers={"Authorization": "Bearer " + token})
    resp = conn.getresponse()
    digest = hashlib.sha256()
    length = 0
    while True:
        chunk = resp.read(1 << 16)
        if not chunk:
            break
        digest.update(chunk)
        length += len(chunk)
    print(resp.status, resp.getheader("Content-Type"), length, digest.hexdigest(), flush=True)


if __name__ == "__main__":
    main()
