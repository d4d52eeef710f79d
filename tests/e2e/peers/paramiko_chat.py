"""One remote user on paramiko: "none" authentication, TELVOR_PAT sent in the environment, a
terminal, a question and its answer, then Ctrl+D twice to leave. Prints the exit status the
service reported; fails (status 1) with the screen so far when something does not show up.

Usage: paramiko_chat.py PORT TOKEN
"""
import sys
import time

import paramiko


def main():
    port, token = int(sys.argv[1]), sys.argv[2]
    transport = paramiko.Transport(("127.0.0.1", port))
    transport.start_client(timeout=20)
    transport.auth_none("paramiko-user")
    channel = transport.open_session(timeout=20)
    channel.set_environment_variable("TELVOR_PAT", token)
    channel.get_pty("xterm-256color", 100, 30)
    channel.invoke_shell()
    screen = b""

    def wait_for(text, limit=30, after=0):
        nonlocal screen
        end = time.monotonic() + limit
        while text.encode() not in screen[after:]:
            if time.monotonic() > end:
                sys.stdout.write("not shown: %s\n%r\n" % (text, screen[-3000:]))
                sys.exit(1)
            if channel.recv_ready():
                screen += channel.recv(65536)
            else:
                time.sleep(0.02)

    wait_for("Fernhollow Assistant")
    time.sleep(0.5)  # the chat ignores keys in its first moments
    channel.send(b"How do I rotate a personal access token?\r")
    wait_for("Found 2 documents")
    # The status bar offers Ctrl+D again once the answer is complete.
    wait_for("Ctrl+D to quit", after=screen.index(b"Found 2 documents"))
    # Ctrl+D twice leaves the chat (the second within the time the first allows).
    channel.send(b"\x04")
    time.sleep(0.3)
    channel.send(b"\x04")
    print("exit=%d" % channel.recv_exit_status())
    transport.close()


main()
