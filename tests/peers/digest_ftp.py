#!/usr/bin/python3
"""A plain FTP server (Debian's pyftpdlib) on 127.0.0.1 that offers resumed transfers and the
digest commands, and misbehaves on cue for the download tests.

Offers REST STREAM, HASH (with OPTS HASH), XSHA256, XSHA1, XMD5 and XCRC; each can be switched
off. It can drop a download after N bytes (close the data socket mid-transfer, the first few
times or every time), lie about a digest (one hex digit flipped) or refuse every digest request.
Every command it receives goes to the transcript file, one a line (passwords included: test
accounts only).
The chosen port is written to --port-file once the server listens.
"""

import argparse
import hashlib
import logging
import os
import zlib

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

# HASH's names for the algorithms, strongest first.
HASH_ALGORITHMS = {"SHA-256": hashlib.sha256, "SHA-1": hashlib.sha1, "MD5": hashlib.md5}
X_COMMANDS = {"XSHA256": hashlib.sha256, "XSHA1": hashlib.sha1, "XMD5": hashlib.md5,
              "XCRC": None}


def file_digest(path, make):
    """Lowercase hex digest of a file; `make` None means CRC-32."""
    crc = 0
    digest = make() if make else None
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            if digest:
                digest.update(chunk)
            else:
                crc = zlib.crc32(chunk, crc)
    return digest.hexdigest() if digest else "%08x" % crc


def flip(hex_text):
    last = hex_text[-1]
    return hex_text[:-1] + ("1" if last == "0" else "0")


class Options:
    transcript = None
    drop_after = -1
    drops_left = 0
    lie = False
    digest_error = None
    hash_algorithms = list(HASH_ALGORITHMS)


class DroppingDTPHandler(DTPHandler):
    """Closes a download's data socket once it has sent --drop-after bytes."""

    def send(self, data):
        if (self.cmd != "RETR" or Options.drop_after < 0 or Options.drops_left == 0):
            return super().send(data)
        room = Options.drop_after - self.tot_bytes_sent
        sent = super().send(data[:room]) if room > 0 else 0
        if self.tot_bytes_sent >= Options.drop_after:
            Options.drops_left -= 1
            self._resp = ("426 Connection lost; transfer aborted.", logging.info)
            self.close()
        return sent


class DigestFTPHandler(FTPHandler):
    dtp_handler = DroppingDTPHandler
    # Byte counts of the drops need every chunk to pass through send().
    use_sendfile = False

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._hash_algorithm = Options.hash_algorithms[0] if Options.hash_algorithms else None

    def pre_process_command(self, line, cmd, arg):
        with open(Options.transcript, "a", encoding="utf-8") as out:
            out.write(line + "\n")
        return super().pre_process_command(line, cmd, arg)

    def ftp_FEAT(self, line):
        features = ["SIZE"]
        if "REST" in self.proto_cmds:
            features.append("REST STREAM")
        if "HASH" in self.proto_cmds:
            features.append("HASH " + ";".join(
                name + ("*" if name == self._hash_algorithm else "")
                for name in Options.hash_algorithms))
        features += [name for name in X_COMMANDS if name in self.proto_cmds]
        self.push("211-Features supported:\r\n")
        self.push("".join(" %s\r\n" % x for x in features))
        self.respond("211 End FEAT.")

    def ftp_OPTS(self, line):
        parts = line.split()
        if len(parts) == 2 and parts[0].upper() == "HASH" and "HASH" in self.proto_cmds:
            if parts[1].upper() in Options.hash_algorithms:
                self._hash_algorithm = parts[1].upper()
                self.respond("200 " + self._hash_algorithm)
            else:
                self.respond("501 Unknown algorithm.")
            return
        super().ftp_OPTS(line)

    def answer_digest(self, path, make, form):
        if Options.digest_error:
            self.respond(Options.digest_error)
            return
        try:
            digest = file_digest(path, make)
        except OSError as err:
            self.respond("550 %s." % err.strerror)
            return
        if Options.lie:
            digest = flip(digest)
        self.respond(form(digest))

    def ftp_HASH(self, path):
        name = self.fs.fs2ftp(path)
        size = os.path.getsize(path) if os.path.isfile(path) else 0
        algorithm = self._hash_algorithm
        self.answer_digest(path, HASH_ALGORITHMS[algorithm],
                           lambda d: "213 %s 0-%d %s %s" % (algorithm, size, d, name))

    def ftp_XSHA256(self, path):
        self.answer_digest(path, X_COMMANDS["XSHA256"], lambda d: "250 " + d)

    def ftp_XSHA1(self, path):
        # Some servers name the file after the digest.
        self.answer_digest(path, X_COMMANDS["XSHA1"],
                           lambda d: "250 %s %s" % (d, self.fs.fs2ftp(path)))

    def ftp_XMD5(self, path):
        self.answer_digest(path, X_COMMANDS["XMD5"], lambda d: "213 " + d.upper())

    def ftp_XCRC(self, path):
        self.answer_digest(path, X_COMMANDS["XCRC"], lambda d: "250 " + d.upper())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--transcript", required=True)
    parser.add_argument("--no", action="append", default=[],
                        choices=["REST", "HASH"] + list(X_COMMANDS),
                        help="a command not to offer (repeatable)")
    parser.add_argument("--hash-algorithms", default="SHA-256,SHA-1,MD5",
                        help="what HASH offers, the first one current")
    parser.add_argument("--drop-after", type=int, default=-1,
                        help="close a download's data socket after this many bytes")
    parser.add_argument("--drops", type=int, default=1,
                        help="how many downloads to drop (the first ones)")
    parser.add_argument("--drop-every-time", action="store_true",
                        help="drop every download")
    parser.add_argument("--lie", action="store_true", help="flip a hex digit of every digest")
    parser.add_argument("--digest-error", default=None,
                        help='the reply to every digest request, e.g. "550 Not now."')
    args = parser.parse_args()

    logging.basicConfig(level=logging.INFO)
    Options.transcript = args.transcript
    open(args.transcript, "w").close()
    Options.drop_after = args.drop_after
    Options.drops_left = -1 if args.drop_every_time else args.drops
    Options.lie = args.lie
    Options.digest_error = args.digest_error
    Options.hash_algorithms = [a for a in args.hash_algorithms.split(",") if a]

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
    handler = DigestFTPHandler
    handler.authorizer = authorizer
    handler.banner = "digest peer ready"
    handler.auth_failed_timeout = 0.1
    commands = dict(FTPHandler.proto_cmds)
    for name in ["HASH"] + list(X_COMMANDS):
        commands[name] = dict(perm="r", auth=True, arg=True,
                              help="Syntax: %s <SP> file-name (digest)." % name)
    for name in args.no:
        del commands[name]
    handler.proto_cmds = commands

    server = FTPServer(("127.0.0.1", 0), handler)
    port = server.socket.getsockname()[1]
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
