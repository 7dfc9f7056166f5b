# SPDX-License-Identifier: Apache-2.0
"""The report's section on the plug-in's session-crypto callbacks.

Present only in a run against a tpm2-tss that takes crypto callbacks
(4.0 and later): there tavek-bench times three sides in the same rounds,
the plug-in with its callbacks ("plugin"), the same plug-in built with
ESAPI's own crypto ("plugin_esys") and the straight-line baseline, which
uses ESAPI's own crypto and is the floor.
"""

NAN = float("nan")

TARGET_FLOOR = 0.40        # every TPM operation, wall time over the floor's
TARGET_FLOOR_EK = 0.55     # ek_certificate
TARGET_TPM_FACTOR = 3.0    # call time over the TPM's own time


def present(calls):
    return any(impl == "plugin_esys" for (_, impl) in calls)


def _ratio(a, b):
    return a / b if b else NAN


def _ms(ns):
    return f"{ns / 1e6:.2f}"


def _r(value, digits=2):
    return "n/a" if value != value else f"{value:.{digits}f}"


def _table(header, lines):
    out = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    out += ["| " + " | ".join(str(c) for c in line) + " |" for line in lines]
    return "\n".join(out)


def judged(ops):
    """The operations that do TPM work with sessions: all but the probe."""
    return [op for op in ops if op != "available"]


def measure(ops, calls):
    m = {}
    for op in ops:
        floor, own, cb = calls[(op, "baseline")], calls[(op, "plugin_esys")], calls[(op, "plugin")]
        m[op] = {
            "tpm": cb["tpm"], "floor": floor["wall"],
            "own_wall": own["wall"], "own_floor": _ratio(own["wall"], floor["wall"]),
            "own_cpu": _ratio(own["cpu"], floor["cpu"]), "own_tpm": _ratio(own["wall"], own["tpm"]),
            "cb_wall": cb["wall"], "cb_floor": _ratio(cb["wall"], floor["wall"]),
            "cb_cpu": _ratio(cb["cpu"], floor["cpu"]), "cb_tpm": _ratio(cb["wall"], cb["tpm"]),
        }
    return m


def target_rows(ops, calls):
    """Rows for the report's table of targets, and whether each is met."""
    m = measure(ops, calls)
    ops = judged(ops)
    rest = [op for op in ops if op != "ek_certificate"]
    worst = max(rest, key=lambda op: m[op]["cb_floor"])
    ek = m["ek_certificate"]["cb_floor"]
    worst_tpm = max(ops, key=lambda op: m[op]["cb_tpm"])
    return [
        (f"with the crypto callbacks, every TPM operation but `ek_certificate` ≤ {TARGET_FLOOR} of the floor "
         f"(wall-clock medians)", f"worst {_r(m[worst]['cb_floor'], 3)} ({worst})",
         m[worst]["cb_floor"] <= TARGET_FLOOR),
        (f"with the crypto callbacks, `ek_certificate` ≤ {TARGET_FLOOR_EK} of the floor", _r(ek, 3),
         ek <= TARGET_FLOOR_EK),
        (f"with the crypto callbacks, a call ≤ {TARGET_TPM_FACTOR:g}× the TPM's own time",
         f"worst {_r(m[worst_tpm]['cb_tpm'], 2)}× ({worst_tpm})", m[worst_tpm]["cb_tpm"] <= TARGET_TPM_FACTOR),
    ]


def section(ops, function, calls):
    m = measure(ops, calls)
    lines = []
    for op in ops:
        r = m[op]
        lines.append([f"`{function[op]}`", _ms(r["tpm"]), _ms(r["floor"]),
                      _ms(r["own_wall"]), _r(r["own_floor"], 3), _r(r["own_cpu"], 3), _r(r["own_tpm"], 1),
                      _ms(r["cb_wall"]), _r(r["cb_floor"], 3), _r(r["cb_cpu"], 3), _r(r["cb_tpm"], 1)])
    ops_judged = judged(ops)
    mean_own = sum(m[op]["own_tpm"] for op in ops_judged) / len(ops_judged)
    mean_cb = sum(m[op]["cb_tpm"] for op in ops_judged) / len(ops_judged)
    return "\n".join([
        "## Session crypto: the plug-in's callbacks against ESAPI's own\n",
        "This tpm2-tss takes crypto callbacks (`Esys_SetCryptoCallbacks`), and the plug-in gives every ESAPI "
        "context its own: the session hashes, HMACs, nonces, the salt's ECDH and the AES-CFB parameter "
        "encryption run on one OpenSSL library context private to the plug-in, made once per process, with "
        "every algorithm fetched once. ESAPI's own OpenSSL code makes and frees a library context for every "
        "hash, HMAC and random draw. Three sides are timed in the same rounds, in rotating order: the plug-in "
        "with its callbacks, the same plug-in built with ESAPI's own crypto, and the floor — the straight-line "
        "baseline, which uses ESAPI's own crypto. Ratios are of medians; CPU is the calling thread's CPU time; "
        "× TPM is the call's wall time over the TPM's own time in it.\n",
        _table(["call", "TPM ms", "floor ms", "ESAPI's crypto: ms", "/ floor", "CPU / floor", "× TPM",
                "callbacks: ms", "/ floor", "CPU / floor", "× TPM"], lines),
        "",
        f"Over the eight TPM operations a call takes on average {mean_cb:.1f} times the TPM's own time with the "
        f"callbacks, against {mean_own:.1f} with ESAPI's own crypto. The probe does no session work and gains "
        f"nothing. Both sides send the same commands (section 3 counts the callbacks' side).\n",
    ])


def missed_notes(ops, calls, bridge):
    """Why a target of this section was missed, one line each."""
    m = measure(ops, calls)
    notes = []
    ops = judged(ops)
    rest = [op for op in ops if op != "ek_certificate"]
    over = [op for op in rest if m[op]["cb_floor"] > TARGET_FLOOR]
    if over:
        notes.append("- With the crypto callbacks, against the floor: " + ", ".join(
            f"`{op}` {m[op]['cb_floor']:.3f}" for op in over) + f" (target {TARGET_FLOOR}).")
    if m["ek_certificate"]["cb_floor"] > TARGET_FLOOR_EK:
        notes.append(f"- With the crypto callbacks, `ek_certificate` against the floor: "
                     f"{m['ek_certificate']['cb_floor']:.3f} (target {TARGET_FLOOR_EK}).")
    slow = [op for op in ops if m[op]["cb_tpm"] > TARGET_TPM_FACTOR]
    if slow:
        probe = calls[("available", "plugin")]["wall"]
        parts = []
        for op in slow:
            c = calls[(op, "plugin")]
            n = len(c["sequence"])
            bridge_ns = n * bridge["per_command"] + bridge["open_close"]
            parts.append(f"`{op}` {m[op]['cb_tpm']:.1f}× ({_ms(c['wall'])} ms against {_ms(c['tpm'])} ms of TPM "
                         f"time; the bridge {_ms(bridge_ns)} ms, the calling thread's CPU {_ms(c['cpu'])} ms)")
        notes.append(
            f"- With the crypto callbacks, a call against the TPM's own time (target {TARGET_TPM_FACTOR:g}×): "
            + ", ".join(parts) + ". Its TPM work is so short that what every call pays whatever it asks of the "
            f"TPM weighs as much: opening the device TCTI and ESAPI and closing them again alone takes "
            f"{_ms(probe)} ms (the probe), and the harness's bridge adds its share per command. The session "
            "crypto is no longer the larger part: the call is at "
            f"{m[slow[0]]['cb_floor']:.3f} of the floor.")
    return notes
