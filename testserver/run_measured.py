#!/usr/bin/env python3
"""Runs a program and writes its peak resident memory to a file.

    run_measured.py OUT_FILE PROGRAM [ARGS...]

The kernel keeps a process's peak from before its exec too, so a program
started by a large process would count that process's memory as its own:
this small one starts it, and the peak it reads when the program has ended
(in kB, one line in OUT_FILE) is the program's alone. Its exit status is the
program's (128 + n for a program ended by signal n); the program dies with it.
"""

import ctypes
import os
import signal
import sys

PR_SET_PDEATHSIG = 1


def main():
    out, argv = sys.argv[1], sys.argv[2:]
    pid = os.fork()
    if pid == 0:
        try:
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    _, status, usage = os.wait4(pid, 0)
    with open(out, "w") as peak:
        peak.write("%d\n" % usage.ru_maxrss)
    code = os.waitstatus_to_exitcode(status)
    sys.exit(code if code >= 0 else 128 - code)


if __name__ == "__main__":
    main()
