#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The plug-in's operations done with tpm2-tools from stored objects.

Every iteration starts from files only: tpm2_createprimary with the
plug-in's primary template, then tpm2_load of the plug-in's blob (split into
TPM2B files) and the operation's own tool, passing objects through context
files; once with the tools' own authorization, once with the plug-in's
sessions. Each tool run is timed on its own; between runs what the tools
leave on a TPM without a resource manager is flushed, untimed. One CSV line
per tool run: peer,op,iteration,step,start_ns,end_ns (peer "tools" or
"tools-sessions").

Each variant runs on the first node where one unseal of the plug-in's blob
works: /dev/tpmrm0, else /dev/tpm0. With their own authorization every tool
starts and ends its own session, so /dev/tpmrm0 serves them. The plug-in's
sessions are made by tpm2_startauthsession and used by later tools through
a saved context; a resource manager forgets a session its client saved, so
later processes load it there too (the kernel's does, and so does the
harness's); where a TPM2_ContextLoad of it fails all the same, that variant
runs on /dev/tpm0, where nothing is flushed. NOTES.txt gets one line per attempt:
"measured VARIANT NODE" or "failed VARIANT NODE REASON". The exit status is
0 when at least one variant was measured.

usage: tools_peer.py FIXTURES_DIR WORK_DIR ITERATIONS OUT.csv NOTES.txt
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blobs  # noqa: E402

PRIMARY_ATTRS = "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|restricted|decrypt"
SIGNER_ATTRS = "fixedtpm|fixedparent|sensitivedataorigin|userwithauth|sign"
SEALED_ATTRS = "fixedtpm|fixedparent|userwithauth"


def sequences(work, fixtures, own_sessions):
    """Each operation as a list of tool runs.

    With own_sessions, every authorized command gets what the plug-in gives
    it: a fresh HMAC session (salted with the primary where the plug-in
    salts), AES-128-CFB parameter encryption both ways, flushed after the
    command: tpm2_startauthsession, tpm2_sessionconfig, the tool with
    "session:FILE" as its authorization, tpm2_flushcontext FILE. Without it
    the tools authorize the way they do by default.
    """
    def path(name):
        return os.path.join(work, name)

    session = path("session.ctx")

    def authorized(tool, auth_flag, salted=False):
        if not own_sessions:
            return [tool]
        start = ["tpm2_startauthsession", "--hmac-session", "-S", session]
        if salted:
            start += ["--tpmkey-context", path("primary.ctx")]
        return [start, ["tpm2_sessionconfig", "--enable-encrypt", "--enable-decrypt", session],
                tool + [auth_flag, "session:" + session], ["tpm2_flushcontext", session]]

    createprimary = authorized(["tpm2_createprimary", "-Q", "-C", "o", "-g", "sha256", "-G", "ecc256:aes128cfb",
                                "-a", PRIMARY_ATTRS, "-c", path("primary.ctx")], "-P")

    def load(blob):
        return authorized(["tpm2_load", "-Q", "-C", path("primary.ctx"), "-r", path(blob + ".priv"),
                           "-u", path(blob + ".pub"), "-c", path(blob + ".ctx")], "-P")

    def create(alg, attrs, *extra, salted=False):
        return authorized(["tpm2_create", "-Q", "-C", path("primary.ctx"), "-g", "sha256", *alg, "-a", attrs, *extra,
                           "-u", path("new.pub"), "-r", path("new.priv")], "-P", salted)

    nonce = fixtures["nonce.bin"].hex()
    ecdsa = ["-G", "ecc256:ecdsa-sha256:null"]
    return {
        "seal": createprimary + create([], SEALED_ATTRS, "-i", path("secret.bin"), salted=True),
        "unseal": createprimary + load("sealed") + authorized(
            ["tpm2_unseal", "-Q", "-c", path("sealed.ctx"), "-o", path("out")], "-p", salted=True),
        "signer_create": createprimary + create(ecdsa, SIGNER_ATTRS),
        "signer_public": createprimary + load("signer") + [
            ["tpm2_readpublic", "-Q", "-c", path("signer.ctx"), "-f", "pem", "-o", path("out.pem")]],
        "signer_sign": createprimary + load("signer") + authorized(
            ["tpm2_sign", "-Q", "-c", path("signer.ctx"), "-g", "sha256", "-s", "ecdsa", "-f", "plain",
             "-o", path("out.sig"), path("message.bin")], "-p"),
        "ak_create": createprimary + create(ecdsa, SIGNER_ATTRS + "|restricted"),
        "quote": createprimary + load("ak") + [
            ["tpm2_readpublic", "-Q", "-c", path("ak.ctx"), "-f", "pem", "-o", path("out.pem")]] + authorized(
            ["tpm2_quote", "-Q", "-c", path("ak.ctx"), "-l", "sha256:0,1,2,3,4,5,6,7", "-q", nonce,
             "-g", "sha256", "-m", path("out.msg"), "-s", path("out.sig")], "-p"),
        "ek_certificate": authorized(["tpm2_nvread", "-Q", "-C", "o", "-o", path("out.cert"),
                                      hex(blobs.EK_CERT_INDEX)], "-P"),
    }


# What the tools leave on a TPM without a resource manager. Between the
# steps of one operation only transient objects go: a session saved in its
# context file is still to be used, and the operation flushes it itself.
BETWEEN_STEPS = [["tpm2_flushcontext", "-t"]]
AFTER_OPERATION = [["tpm2_flushcontext", "-t"], ["tpm2_flushcontext", "-l"], ["tpm2_flushcontext", "-s"]]


class ToolFailed(Exception):
    """A tool run that failed, with the tool and the first line it wrote."""


def run(argv, env):
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    if done.returncode != 0:
        said = [line.strip() for line in done.stderr.decode(errors="replace").splitlines() if line.strip()]
        raise ToolFailed(f"{argv[0]} exited with {done.returncode}: " + (" / ".join(said[:3]) or "no message"))


def run_step(argv, env, cleanup=BETWEEN_STEPS):
    """Runs one tool, timed, then the cleanup after it, untimed."""
    start = time.monotonic_ns()
    run(argv, env)
    end = time.monotonic_ns()
    for argv_cleanup in cleanup:
        run(argv_cleanup, env)
    return start, end


def run_operation(steps, env):
    """The start and end of each step of one operation."""
    return [run_step(argv, env, AFTER_OPERATION if i == len(steps) - 1 else BETWEEN_STEPS)
            for i, argv in enumerate(steps)]


def on_node(node):
    env = dict(os.environ)
    env["TPM2TOOLS_TCTI"] = "device:" + node
    return env


def first_working_node(ops, work, secret, notes, variant):
    """The first node on which the variant unseals the plug-in's secret
    (the same work as the plug-in), or None; every attempt goes to notes."""
    for node in ("/dev/tpmrm0", "/dev/tpm0"):
        if not os.path.exists(node):
            continue
        env = on_node(node)
        out = os.path.join(work, "out")
        try:
            run_operation(ops["unseal"], env)
            with open(out, "rb") as f:
                if f.read() != secret:
                    raise ToolFailed("tpm2_unseal gave a different secret")
        except ToolFailed as failure:
            notes.write(f"failed {variant} {node} {failure}\n")
            for argv in AFTER_OPERATION:  # what the failed attempt left, as far as it goes
                subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
            continue
        finally:
            if os.path.exists(out):
                os.remove(out)
        notes.write(f"measured {variant} {node}\n")
        return env
    return None


def main():
    fixtures_dir, work, iterations, out_path, notes_path = (sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4],
                                                            sys.argv[5])
    os.makedirs(work, exist_ok=True)
    fixtures = {}
    for name in ("secret.bin", "nonce.bin", "message.bin", "sealed.blob", "signer.blob", "ak.blob"):
        with open(os.path.join(fixtures_dir, name), "rb") as f:
            fixtures[name] = f.read()
    for name in ("secret.bin", "message.bin"):
        with open(os.path.join(work, name), "wb") as f:
            f.write(fixtures[name])
    for kind in ("sealed", "signer", "ak"):
        private, public = blobs.split_blob(fixtures[kind + ".blob"])
        with open(os.path.join(work, kind + ".priv"), "wb") as f:
            f.write(blobs.tpm2b(private))
        with open(os.path.join(work, kind + ".pub"), "wb") as f:
            f.write(blobs.tpm2b(public))

    variants = {"tools": sequences(work, fixtures, False), "tools-sessions": sequences(work, fixtures, True)}
    measured = {}
    with open(notes_path, "w") as notes:
        for variant, ops in variants.items():
            env = first_working_node(ops, work, fixtures["secret.bin"], notes, variant)
            if env is not None:
                measured[variant] = (ops, env)
    if not measured:
        sys.exit(f"tools peer: no variant works; see {notes_path}")

    # A variant that fails later stops there; its whole operations so far stay.
    with open(out_path, "w") as out, open(notes_path, "a") as notes:
        out.write("peer,op,iteration,step,start_ns,end_ns\n")
        for iteration in range(-1, iterations):  # round -1 warms up
            for peer, (ops, env) in list(measured.items()):
                try:
                    for op, steps in ops.items():
                        for step, (start, end) in enumerate(run_operation(steps, env)):
                            if iteration >= 0:
                                out.write(f"{peer},{op},{iteration},{step},{start},{end}\n")
                except ToolFailed as failure:
                    notes.write(f"failed {peer} {env['TPM2TOOLS_TCTI'][len('device:'):]} in round {iteration}, "
                                f"{op}: {failure}\n")
                    del measured[peer]


if __name__ == "__main__":
    main()
