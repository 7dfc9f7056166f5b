#!/usr/bin/python3
"""The plug-in's operations done with tpm2-tools from stored objects.

Every iteration starts from files only: tpm2_createprimary with the
plug-in's primary template, then tpm2_load of the plug-in's blob (split into
TPM2B files) and the operation's own tool, passing objects through context
files. Each tool run is timed on its own; between runs the transient objects
and sessions the tools leave on a TPM without a resource manager are flushed,
untimed. One CSV line per tool run: peer,op,iteration,step,start_ns,end_ns.

usage: tools_peer.py FIXTURES_DIR WORK_DIR ITERATIONS OUT.csv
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


def sequences(work, fixtures):
    def path(name):
        return os.path.join(work, name)

    createprimary = ["tpm2_createprimary", "-Q", "-C", "o", "-g", "sha256", "-G", "ecc256:aes128cfb",
                     "-a", PRIMARY_ATTRS, "-c", path("primary.ctx")]

    def load(blob):
        return ["tpm2_load", "-Q", "-C", path("primary.ctx"), "-r", path(blob + ".priv"), "-u", path(blob + ".pub"),
                "-c", path(blob + ".ctx")]

    def create(alg, attrs, *extra):
        return ["tpm2_create", "-Q", "-C", path("primary.ctx"), "-g", "sha256", *alg, "-a", attrs, *extra,
                "-u", path("new.pub"), "-r", path("new.priv")]

    nonce = fixtures["nonce.bin"].hex()
    return {
        "seal": [createprimary, create([], SEALED_ATTRS, "-i", path("secret.bin"))],
        "unseal": [createprimary, load("sealed"), ["tpm2_unseal", "-Q", "-c", path("sealed.ctx"), "-o", path("out")]],
        "signer_create": [createprimary, create(["-G", "ecc256:ecdsa-sha256"], SIGNER_ATTRS)],
        "signer_public": [createprimary, load("signer"),
                          ["tpm2_readpublic", "-Q", "-c", path("signer.ctx"), "-f", "pem", "-o", path("out")]],
        "signer_sign": [createprimary, load("signer"),
                        ["tpm2_sign", "-Q", "-c", path("signer.ctx"), "-g", "sha256", "-s", "ecdsa", "-f", "plain",
                         "-o", path("out"), path("message.bin")]],
        "ak_create": [createprimary, create(["-G", "ecc256:ecdsa-sha256"], SIGNER_ATTRS + "|restricted")],
        "quote": [createprimary, load("ak"),
                  ["tpm2_quote", "-Q", "-c", path("ak.ctx"), "-l", "sha256:0,1,2,3,4,5,6,7", "-q", nonce,
                   "-g", "sha256", "-m", path("out.msg"), "-s", path("out.sig")]],
        "ek_certificate": [["tpm2_nvread", "-Q", "-C", "o", "-o", path("out"), hex(blobs.EK_CERT_INDEX)]],
    }


CLEANUP = [["tpm2_flushcontext", "-t"], ["tpm2_flushcontext", "-l"], ["tpm2_flushcontext", "-s"]]


def run(argv):
    done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit(f"tools peer: {' '.join(argv)} failed: {done.stderr.decode(errors='replace')}")


def run_step(argv):
    """Runs one tool, timed, then the cleanup after it, untimed."""
    start = time.monotonic_ns()
    run(argv)
    end = time.monotonic_ns()
    for cleanup in CLEANUP:
        run(cleanup)
    return start, end


def main():
    fixtures_dir, work, iterations, out_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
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

    os.environ["TPM2TOOLS_TCTI"] = "device:/dev/tpmrm0" if os.path.exists("/dev/tpmrm0") else "device:/dev/tpm0"
    ops = sequences(work, fixtures)
    # Same work as the plug-in: the tools unseal the plug-in's secret.
    for argv in ops["unseal"]:
        run_step(argv)
    with open(os.path.join(work, "out"), "rb") as f:
        if f.read() != fixtures["secret.bin"]:
            sys.exit("tools peer: tpm2_unseal gave a different secret")

    with open(out_path, "w") as out:
        out.write("peer,op,iteration,step,start_ns,end_ns\n")
        for iteration in range(-1, iterations):  # round -1 warms up
            for op, steps in ops.items():
                for step, argv in enumerate(steps):
                    start, end = run_step(argv)
                    if iteration >= 0:
                        out.write(f"tools,{op},{iteration},{step},{start},{end}\n")

if __name__ == "__main__":
    main()
