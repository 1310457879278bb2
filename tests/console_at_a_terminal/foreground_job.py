"""Runs a shell command as the terminal's foreground job, in a process group
of its own, as an interactive shell runs a command line: so that a signal
meant for one process of the job, or a stop, is seen to reach that process
alone (in the pane's own group, which has no parent in the session, the
kernel discards stops).

    python3 foreground_job.py COMMAND
"""
import os
import signal
import sys


def main(command):
    pid = os.fork()
    if pid == 0:
        # The job takes the terminal itself, before it runs: nothing of it
        # can read the terminal from the background.
        os.setpgid(0, 0)
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        os.tcsetpgrp(0, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        os.execvp("sh", ["sh", "-c", command])
    while True:
        _, status = os.waitpid(pid, 0)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
