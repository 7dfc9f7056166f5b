#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Turns one run's measurements into docs/benchmarks.md and its charts.

usage: report.py RESULTS_DIR DOCS_DIR

RESULTS_DIR is what bench/inside wrote (CSV files, wire logs, callgrind
outputs, machine.txt). The numbers in the report are all from that one run.
"""
import csv
import os
import statistics
import subprocess
import sys
from collections import Counter, defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import callgrind  # noqa: E402
import expected  # noqa: E402
import wire  # noqa: E402
import words  # noqa: E402

OPS = ["seal", "unseal", "signer_create", "signer_public", "signer_sign", "ak_create", "quote", "ek_certificate",
       "available"]
FUNCTION = {op: "tavek_tpm_" + op for op in OPS}
FUNCTION["available"] = "tavek_tpm_available"

TARGET_BASELINE = 1.05
TARGET_OWN_SHARE = 0.02
TARGET_TOOLS = 3.0
TARGET_HASH = 0.9
HASH_JUDGED_FROM = 16 << 20  # below this the hashing is lost in the call's noise


def median(values):
    return statistics.median(values) if values else float("nan")


def ms(ns):
    return ns / 1e6


def rows(path):
    with open(path) as f:
        return list(csv.DictReader(f))


def timeline(results, phase):
    """The phase's commands on /dev/tpmrm0 and, where any went there, /dev/tpm0."""
    commands = wire.read_log(os.path.join(results, f"wire-{phase}.log"))
    raw = os.path.join(results, f"wire-{phase}-tpm0.log")
    if os.path.exists(raw):
        commands = sorted(commands + wire.read_log(raw), key=lambda c: c.arrive)
    return wire.Timeline(commands)


def tools_nodes(results):
    """What tools_peer.py says of each variant: the node it was measured on,
    and every attempt that failed with its reason."""
    nodes = {"measured": {}, "failed": []}
    path = os.path.join(results, "tools-nodes.txt")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                kind, _, rest = line.strip().partition(" ")
                variant, _, rest = rest.partition(" ")
                node, _, reason = rest.partition(" ")
                if kind == "measured":
                    nodes["measured"][variant] = node
                elif kind == "failed":
                    nodes["failed"].append((variant, node, reason))
    return nodes


def machine_info(results):
    info = {}
    with open(os.path.join(results, "machine.txt")) as f:
        for line in f:
            key, _, value = line.partition(":")
            if value:
                info[key.strip()] = value.strip()
    return info


# 1 and 2: plug-in and baseline calls, and the TPM's time in them.
def call_stats(results):
    tl = timeline(results, "calls")
    per = defaultdict(lambda: {"wall": [], "tpm": [], "cpu": [], "commands": [], "wire": []})
    for row in rows(os.path.join(results, "calls.csv")):
        start, end = int(row["start_ns"]), int(row["end_ns"])
        cmds = tl.within(start, end)
        entry = per[(row["op"], row["impl"])]
        entry["wall"].append(end - start)
        entry["tpm"].append(sum(c.tpm_ns for c in cmds))
        entry["cpu"].append(int(row["cpu_ns"]))
        entry["commands"].append(tuple(c.name for c in cmds))
        entry["wire"].append(sum(c.wire_commands for c in cmds))
    stats = {}
    for key, entry in per.items():
        sequences = Counter(entry["commands"])
        stats[key] = {
            "n": len(entry["wall"]),
            "wall": median(entry["wall"]),
            "tpm": median(entry["tpm"]),
            "cpu": median(entry["cpu"]),
            "sequence": list(sequences.most_common(1)[0][0]),
            "sequences": len(sequences),
            "wire": median(entry["wire"]),
        }
    return stats


def bridge_stats(results):
    tl = timeline(results, "bridge")
    round_trip, open_close = [], []
    for row in rows(os.path.join(results, "bridge.csv")):
        start, end = int(row["start_ns"]), int(row["end_ns"])
        if row["what"] == "bridge":
            cmds = tl.within(start, end)
            if len(cmds) == 1:
                round_trip.append((end - start) - cmds[0].tpm_ns)
        else:
            open_close.append(end - start)
    return {"per_command": median(round_trip), "open_close": median(open_close), "n": len(round_trip)}


# 4: peers.
def peer_stats(results):
    out = {"pytss": {}, "tools": {}, "tools-sessions": {}, "commands": {"tools": {}, "tools-sessions": {}},
           "tools nodes": tools_nodes(results)}
    path = os.path.join(results, "pytss.csv")
    if os.path.exists(path):
        per = defaultdict(list)
        for row in rows(path):
            per[row["op"]].append(int(row["end_ns"]) - int(row["start_ns"]))
        out["pytss"] = {op: median(v) for op, v in per.items()}
    path = os.path.join(results, "tools.csv")
    if os.path.exists(path):
        tl = timeline(results, "tools")
        per = defaultdict(lambda: defaultdict(int))
        commands = defaultdict(lambda: defaultdict(list))
        for row in rows(path):
            start, end = int(row["start_ns"]), int(row["end_ns"])
            key = (row["peer"], row["op"])
            per[key][row["iteration"]] += end - start
            commands[key][row["iteration"]] += [c.name for c in tl.within(start, end)]
        for (peer, op), v in per.items():
            out[peer][op] = median(list(v.values()))
            out["commands"][peer][op] = Counter(tuple(s) for s in commands[(peer, op)].values()).most_common(1)[0][0]
    return out


# 2: instructions by object.
def group_of(obj):
    name = os.path.basename(obj or "")
    if name.startswith("libtavek_tpm_plugin"):
        return "plug-in"
    if name.startswith("libtss2"):
        return "tpm2-tss"
    if name.startswith("libcrypto"):
        return "OpenSSL"
    if name.startswith("libc.so") or name.startswith("libstdc++") or name.startswith("libgcc_s") \
            or name.startswith("libm.so"):
        return "C/C++ runtime"
    if name.startswith("ld-linux"):
        return "dynamic loader"
    if name == "tavek-bench":
        return "benchmark"
    return "other"


# OpenSSL entry points whose cost comes from the library context being new:
# the context itself, the method fetches that fill its empty store from the
# provider, and random bytes from a DRBG it must instantiate and seed first.
CONTEXT_CHURN = ("OSSL_LIB_CTX_new", "OSSL_LIB_CTX_free", "EVP_MD_fetch", "EVP_CIPHER_fetch", "EVP_MAC_fetch",
                 "EVP_RAND_fetch", "RAND_bytes_ex", "RAND_priv_bytes_ex")


def instruction_stats(results, calls_per_profile):
    stats = {}
    for op in OPS:
        entry = {}
        for impl in ("plugin", "baseline"):
            path = os.path.join(results, "callgrind", f"{op}-{impl}.out")
            if not os.path.exists(path):
                continue
            profile = callgrind.read_profile(path)
            total = profile.total or 1
            own = defaultdict(int)
            for obj, ir in profile.self_by_object.items():
                own[group_of(obj)] += ir
            # The plug-in with the C and C++ runtime work it calls itself
            # (allocation, copies); nothing there calls back into it.
            plugin_runtime = sum(ir for (caller, callee), ir in profile.calls_between.items()
                                 if group_of(caller) == "plug-in" and group_of(callee) == "C/C++ runtime")
            esapi_openssl = defaultdict(int)
            for (caller, callee, function), ir in profile.calls_into.items():
                if group_of(caller) == "tpm2-tss" and group_of(callee) == "OpenSSL":
                    esapi_openssl[function] += ir
            entry[impl] = {
                "per_call": profile.total / calls_per_profile,
                "own": {g: ir / total for g, ir in own.items()},
                "plugin_with_runtime": (own["plug-in"] + plugin_runtime) / total,
                "esapi_openssl": sum(esapi_openssl.values()) / total,
                "entry_points": {f: ir / total for f, ir in esapi_openssl.items()},
                "churn": sum(ir for f, ir in esapi_openssl.items() if f in CONTEXT_CHURN) / total,
            }
        stats[op] = entry
    return stats


# 5: signing as the message grows.
def sign_stats(results):
    tl = timeline(results, "sign")
    per = defaultdict(lambda: defaultdict(list))
    memory = defaultdict(list)
    for row in rows(os.path.join(results, "sign.csv")):
        size, kind = int(row["size"]), row["kind"]
        start, end = int(row["start_ns"]), int(row["end_ns"])
        per[size][kind].append(end - start)
        if kind.startswith("sign"):
            # The gap at the device between the answer to the load's session
            # flush and the arrival of the signing session's start holds the
            # hashing; the empty message gives what else is in that gap.
            names = [c.name for c in tl.within(start, end)]
            cmds = tl.within(start, end)
            if "Sign" in names:
                i = names.index("Sign")
                per[size][kind + "_gap"].append(cmds[i - 1].arrive - cmds[i - 2].ready)
        if kind == "sign":
            memory[size].append((int(row["peak_kib"]) - int(row["rss_before_kib"])) * 1024)
    out = []
    for size in sorted(per):
        kinds = per[size]
        # Paired by repetition: each sign call against the empty one made
        # just before it, so a slow moment of the machine cancels out.
        pairs = [full - empty for full, empty in zip(kinds["sign_gap"], kinds["sign_empty_gap"])]
        hash_ns = median(pairs)
        evp_ns = median(kinds["evp"])
        out.append({
            "size": size,
            "sign": median(kinds["sign"]),
            "sign_empty": median(kinds["sign_empty"]),
            "hash_ns": hash_ns,
            "hash_rate": size / hash_ns * 1e9 if hash_ns > 0 else float("nan"),
            "evp_rate": size / evp_ns * 1e9 if evp_ns > 0 else float("nan"),
            "growth": max(memory[size]) if memory[size] else float("nan"),
        })
    return out


def nv_size(results):
    path = os.path.join(results, "ek-nv-size")
    with open(path) as f:
        return int(f.read().strip())


def unsuccessful_responses(results):
    """Commands the TPM answered with a non-zero code in the plug-in's phases."""
    seen = []
    for phase in ("fixtures", "check", "calls"):
        for c in wire.read_log(os.path.join(results, f"wire-{phase}.log")):
            if c.rc != 0:
                seen.append((phase, c.name, c.rc))
    return Counter(seen)


def command_check(calls, nv_bytes):
    checks = {}
    for op in OPS:
        seen = calls[(op, "plugin")]["sequence"]
        want = expected.expected(op, nv_bytes)
        at_open = [c for c in seen[:1] if c == expected.STACK_AT_OPEN]
        rest = seen[len(at_open):]
        added = list((Counter(rest) - Counter(want)).elements())
        missing = list((Counter(want) - Counter(rest)).elements())
        # The baseline opens the TPM through tpm2-tss's loader and device
        # TCTI, which may send a command of their own first: compared apart.
        base = calls[(op, "baseline")]["sequence"]
        base_at_open = [c for c in base[:1] if c == expected.STACK_AT_OPEN]
        checks[op] = {
            "seen": seen, "want": want, "at_open": at_open, "added": added, "missing": missing,
            "in_order": rest == want, "baseline_at_open": base_at_open,
            "baseline_same": base[len(base_at_open):] == rest,
        }
    return checks


def write_chart_data(results, calls, peers, signing, discrete):
    with open(os.path.join(results, "calls.dat"), "w") as f:
        f.write("# op tpm baseline plugin pytss tools tools-sessions plugin-on-discrete-latency (ms)\n")
        for op in OPS:
            def cell(value):
                return f"{ms(value):.3f}" if value == value and value is not None else "NaN"
            f.write(" ".join([op.replace("_", "\\\\_"),
                              cell(calls[(op, "plugin")]["tpm"]), cell(calls[(op, "baseline")]["wall"]),
                              cell(calls[(op, "plugin")]["wall"]), cell(peers["pytss"].get(op, float("nan"))),
                              cell(peers["tools"].get(op, float("nan"))),
                              cell(peers["tools-sessions"].get(op, float("nan"))),
                              cell(discrete[(op, "plugin")]["wall"] if discrete else float("nan"))]) + "\n")
    with open(os.path.join(results, "signing.dat"), "w") as f:
        f.write("# size_bytes hash_MBps evp_MBps growth_KiB sign_ms (hashing only where it is measurable)\n")
        for s in signing:
            hashing = f"{s['hash_rate'] / 1e6:.1f}" if s["size"] >= HASH_JUDGED_FROM else "NaN"
            f.write(f"{s['size']} {hashing} {s['evp_rate'] / 1e6:.1f} "
                    f"{s['growth'] / 1024:.1f} {ms(s['sign']):.3f}\n")


def draw_charts(results, docs):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "charts.gp")
    subprocess.run(["gnuplot", "-e", f"results='{results}'; docs='{docs}'", script], check=True)


def main():
    results, docs = sys.argv[1], sys.argv[2]
    info = machine_info(results)
    calls = call_stats(results)
    discrete_dir = os.path.join(results, "discrete")
    discrete = call_stats(discrete_dir) if os.path.exists(os.path.join(discrete_dir, "calls.csv")) else None
    bridge = bridge_stats(results)
    peers = peer_stats(results)
    instructions = instruction_stats(results, int(info.get("callgrind calls", "1")))
    signing = sign_stats(results)
    commands = command_check(calls, nv_size(results))
    commands["unsuccessful"] = unsuccessful_responses(results)
    write_chart_data(results, calls, peers, signing, discrete)
    os.makedirs(docs, exist_ok=True)
    draw_charts(results, docs)
    text = words.render(info=info, ops=OPS, function=FUNCTION, calls=calls, discrete=discrete, bridge=bridge,
                        peers=peers,
                        instructions=instructions, signing=signing, commands=commands,
                        targets={"baseline": TARGET_BASELINE, "own": TARGET_OWN_SHARE, "tools": TARGET_TOOLS,
                                 "hash": TARGET_HASH, "hash_from": HASH_JUDGED_FROM})
    with open(os.path.join(docs, "benchmarks.md"), "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
