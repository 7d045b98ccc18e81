#!/usr/bin/python3
"""A pyftpdlib server on 127.0.0.1 for the FTP plugin's tests.

usage: ftp_server.py ROOT USER PASSWORD LOG PORTFILE

Logs every command line it receives (the password replaced) into LOG, writes
its port into PORTFILE once it listens, and serves ROOT to USER. Its PASV
replies name 127.0.0.2, an address it does not listen on, so a client that
takes the data address from the reply cannot connect. A RETR of a file
named "stall" answers 150 and then sends nothing.
"""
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

    def ftp_RETR(self, file):
        if file.endswith("/stall"):
            self.respond("150 Here it comes, slowly.")
            return
        return super().ftp_RETR(file)


authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")
Handler.authorizer = authorizer
Handler.banner = "zorvik test server ready"
server = FTPServer(("127.0.0.1", 0), Handler)
with open(port_path + ".tmp", "w") as f:
    f.write(str(server.socket.getsockname()[1]))
import os

os.rename(port_path + ".tmp", port_path)
server.serve_forever(handle_exit=True)
