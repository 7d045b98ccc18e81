#!/usr/bin/python3
"""A pyftpdlib server on 127.0.0.1 for the FTP plugin's tests.

usage: ftp_server.py ROOT USER PASSWORD LOG PORTFILE

Logs every command line it receives (the password replaced) into LOG, writes
its port into PORTFILE once it listens, and serves ROOT to USER. Its PASV
replies name 127.0.0.2, an address it does not listen on, so a client that
takes the data address from the reply cannot connect. Hostile and odd
answers, by name:
- a RETR of a file named "stall" answers 150 and then sends nothing;
- a RETR of a file named "endless" sends its bytes again and again, far past
  its size;
- a LIST of a folder that holds a file ".listing" sends that file's bytes as
  the listing;
- the user "flood" gets a multi-line reply to USER that never ends.
"""
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

root, user, password, log_path, port_path = sys.argv[1:6]
log = open(log_path, "a", buffering=1)


class Handler(FTPHandler):
    masquerade_address = "127.0.0.2"
    auth_failed_timeout = 0.05

    def pre_process_command(self, line, cmd, arg):
        log.write(("PASS ***" if cmd == "PASS" else line) + "\n")
        return super().pre_process_command(line, cmd, arg)

    def ftp_USER(self, line):
        if line == "flood":
            self.push("230-Welcome\r\n")
            self.push_with_producer(Flood())
            return
        return super().ftp_USER(line)

    def ftp_RETR(self, file):
        if file.endswith("/stall"):
            self.respond("150 Here it comes, slowly.")
            return
        if file.endswith("/endless"):
            with open(file, "rb") as f:
                chunk = f.read() or b"x"
            return self.push_dtp_data(Endless(chunk), isproducer=True, cmd="RETR")
        return super().ftp_RETR(file)

    def ftp_LIST(self, path):
        canned = os.path.join(path, ".listing")
        if os.path.isfile(canned):
            with open(canned, "rb") as f:
                data = f.read()
            return self.push_dtp_data(data, cmd="LIST")
        return super().ftp_LIST(path)


class Endless:
    def __init__(self, chunk):
        self.chunk = chunk * max(1, 65536 // len(chunk))

    def more(self):
        return self.chunk


class Flood:
    def more(self):
        return b"230-and more, and more, and more of the same welcome text\r\n" * 1000


authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
authorizer.add_user("flood", password, root, perm="elr")
Handler.authorizer = authorizer
Handler.banner = "zorvik test server ready"
server = FTPServer(("127.0.0.1", 0), Handler)
with open(port_path + ".tmp", "w") as f:
    f.write(str(server.socket.getsockname()[1]))
os.rename(port_path + ".tmp", port_path)
server.serve_forever(handle_exit=True)
