# SPDX-License-Identifier: Apache-2.0
"""Instruction counts from a callgrind output file, by object and function.

Self cost is what a function's own code executed; the cost line after a
`calls=` line is the inclusive cost of that call and counts for the callee,
not for the caller's own code.
"""
import re
from collections import defaultdict

_NAME = re.compile(r"^\((\d+)\)(?: (.*))?$")


class Profile:
    def __init__(self):
        self.total = 0
        self.self_by_object = defaultdict(int)
        self.self_by_function = defaultdict(int)      # (object, function) -> Ir
        self.calls_out = defaultdict(int)             # (object, function) -> Ir of its calls
        self.calls_between = defaultdict(int)         # (caller object, callee object) -> Ir
        self.calls_into = defaultdict(int)            # (caller object, callee object, callee) -> Ir

    def inclusive(self, function):
        """Inclusive Ir of every function of that name, in any object."""
        return sum(self.self_by_function[key] + self.calls_out[key]
                   for key in self.self_by_function.keys() | self.calls_out.keys() if key[1] == function)


def read_profile(path):
    profile = Profile()
    names = {"ob": {}, "fn": {}, "fl": {}}
    positions = 1
    obj = fn = None
    call_obj = call_fn = None
    pending_call = False

    def resolve(kind, value):
        table = names["fl" if kind in ("fl", "fi", "fe", "cfi", "cfl") else kind.lstrip("c")]
        match = _NAME.match(value)
        if not match:
            return value
        ident, name = match.groups()
        if name is not None:
            table[ident] = name
        return table.get(ident, ident)

    with open(path) as f:
        for raw in f:
            line = raw.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("positions:"):
                positions = len(line.split()[1:])
                continue
            if line[0].isdigit() or line[0] in "+-*":
                parts = line.split()
                cost = int(parts[positions]) if len(parts) > positions else 0
                if pending_call:
                    profile.calls_out[(obj, fn)] += cost
                    profile.calls_between[(obj, call_obj)] += cost
                    profile.calls_into[(obj, call_obj, call_fn)] += cost
                    pending_call = False
                    call_obj = obj  # cob= names the callee of one call only
                else:
                    profile.self_by_object[obj] += cost
                    profile.self_by_function[(obj, fn)] += cost
                    profile.total += cost
                continue
            key, _, value = line.partition("=")
            if key == "ob":
                obj = resolve("ob", value)
                call_obj = obj
            elif key == "fn":
                fn = resolve("fn", value)
                call_obj = obj
            elif key in ("fl", "fi", "fe", "cfi", "cfl"):
                resolve(key, value)
            elif key == "cob":
                call_obj = resolve("ob", value)
            elif key == "cfn":
                call_fn = resolve("fn", value)
            elif key == "calls":
                pending_call = True
    return profile
