# SPDX-License-Identifier: Apache-2.0
"""The harness's wire log, and which logged commands belong to which call.

A wire log line is `key=value` fields (see testing/software-tpm/README.md);
t_arrive and t_ready are CLOCK_MONOTONIC nanoseconds, the clock the
benchmark programs time their calls with, so a command belongs to the call
whose [start, end] window holds its arrival.
"""
import bisect


class Command:
    __slots__ = ("seq", "name", "cc", "arrive", "ready", "rc", "sessions", "wire_commands")

    def __init__(self, fields):
        self.seq = int(fields["seq"])
        self.name = fields["name"]
        self.cc = int(fields["cc"], 16)
        self.arrive = int(fields["t_arrive"])
        self.ready = int(fields["t_ready"])
        self.rc = int(fields["rc"], 16)
        self.sessions = fields.get("sessions", "-")
        # On /dev/tpmrm0 the resource manager's swaps (swaps=ContextLoad:0x..,...)
        # and the driver's sends made again (retries=N) are on the wire too.
        swaps = fields.get("swaps", "-")
        self.wire_commands = 1 + int(fields.get("retries", "0")) + (0 if swaps == "-" else len(swaps.split(",")))

    @property
    def tpm_ns(self):
        return self.ready - self.arrive


def read_log(path):
    commands = []
    with open(path) as f:
        for line in f:
            fields = dict(part.split("=", 1) for part in line.split() if "=" in part)
            if "seq" in fields:
                commands.append(Command(fields))
    commands.sort(key=lambda c: c.arrive)
    return commands


class Timeline:
    """Commands ordered by arrival, looked up by time window."""

    def __init__(self, commands):
        self.commands = commands
        self.arrivals = [c.arrive for c in commands]

    def within(self, start, end):
        lo = bisect.bisect_left(self.arrivals, start)
        hi = bisect.bisect_right(self.arrivals, end)
        return self.commands[lo:hi]
