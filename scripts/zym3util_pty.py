#!/usr/bin/env python3
"""Runs a program on a pseudo-terminal, copies what it prints to standard
output, and types the password from the environment variable ZYM3_PASSWORD
each time "Enter password: " has arrived (never before: the shell's hidden
reader discards typed-ahead input). Exits with the program's status.
Usage: ZYM3_PASSWORD=... zym3util_pty.py program [arguments...]"""
import os
import pty
import select
import sys

PROMPT = b"Enter password: "


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    password = os.environ.get("ZYM3_PASSWORD", "").encode()
    pid, master = pty.fork()
    if pid == 0:
        os.execv(sys.argv[1], sys.argv[1:])
    seen = b""
    answered = 0
    while True:
        ready, _, _ = select.select([master], [], [], 120)
        if not ready:
            os.kill(pid, 9)
            break
        try:
            data = os.read(master, 4096)
        except OSError:  # the program closed the terminal by exiting
            break
        if not data:
            break
        sys.stdout.buffer.write(data.replace(b"\r\n", b"\n"))
        sys.stdout.buffer.flush()
        seen += data
        if seen.count(PROMPT) > answered:
            answered += 1
            os.write(master, password + b"\n")
    _, status = os.waitpid(pid, 0)
    sys.exit(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode")
             else status >> 8)


if __name__ == "__main__":
    main()
