#!/usr/bin/env python3
"""The same download by a plain imaplib client, for the scan benchmark's comparison.

Fetches the given UIDs with `UID FETCH <set> (UID RFC822)`, one batch at a time, for
each batch size asked, and prints messages per second and MiB per second.

Usage: imaplib_download.py HOST PORT USER PASSWORD CA_FILE UID_FILE SIZE...
"""
import imaplib
import ssl
import sys
import time


def download(host, port, user, password, ca_file, uids, batch):
    context = ssl.create_default_context(cafile=ca_file)
    context.check_hostname = False  # loopback address; the chain is still verified
    client = imaplib.IMAP4_SSL(host, port, ssl_context=context)
    client.login(user, password)
    client.select("INBOX", readonly=True)
    messages = 0
    size = 0
    start = time.perf_counter()
    for offset in range(0, len(uids), batch):
        status, data = client.uid("FETCH", ",".join(uids[offset:offset + batch]), "(UID RFC822)")
        if status != "OK":
            raise SystemExit("fetch failed")
        for item in data:
            if isinstance(item, tuple):
                messages += 1
                size += len(item[1])
    elapsed = time.perf_counter() - start
    client.logout()
    return messages, size, elapsed


def main():
    host, port, user, password, ca_file, uid_file = sys.argv[1:7]
    with open(uid_file) as f:
        uids = f.read().split()
    for batch in (int(b) for b in sys.argv[7:]):
        messages, size, elapsed = download(host, int(port), user, password, ca_file, uids, batch)
        print(f"imaplib, batches of {batch:<4} {elapsed:.3f} s  ({messages} messages, {messages / elapsed:.0f} messages/s, "
              f"{size / 2**20 / elapsed:.1f} MiB/s)")


if __name__ == "__main__":
    main()
