#!/usr/bin/python3
"""An mDNS browser of its own (python-zeroconf speaks multicast itself, apart
from avahi): browses _vantrel._tcp.local. on the interface with ADDRESS and
prints one JSON line per event: "added", "updated" (with the service's port
and its TXT properties in their order, as they stand in the record) and
"removed".

    browse.py ADDRESS
"""
import json
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceListener, Zeroconf

TYPE = "_vantrel._tcp.local."


def properties(raw):
    out = []
    i = 0
    while i < len(raw):
        n = raw[i]
        item = raw[i + 1:i + 1 + n].decode("utf-8", "replace")
        i += 1 + n
        key, _, value = item.partition("=")
        out.append([key, value])
    return out


def say(event):
    event["at"] = time.time()
    print(json.dumps(event), flush=True)


class Listener(ServiceListener):
    def report(self, zc, kind, name):
        info = zc.get_service_info(TYPE, name, timeout=3000)
        if info is None:
            say({"event": kind, "name": name, "resolved": False})
            return
        say({"event": kind, "name": name, "resolved": True, "port": info.port, "server": info.server,
             "txt": properties(info.text or b"")})

    def add_service(self, zc, type_, name):
        self.report(zc, "added", name)

    def update_service(self, zc, type_, name):
        self.report(zc, "updated", name)

    def remove_service(self, zc, type_, name):
        say({"event": "removed", "name": name})


zc = Zeroconf(interfaces=[sys.argv[1]], ip_version=IPVersion.V4Only)
browser = ServiceBrowser(zc, TYPE, Listener())
say({"event": "browsing"})
try:
    while True:
        time.sleep(1)
finally:
    zc.close()
