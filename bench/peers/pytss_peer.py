#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""The plug-in's command sequences through tpm2-pytss's ESAPI, in one process.

Each call opens the TPM, derives the storage primary, runs the same
commands in the same sessions (HMAC, AES-128-CFB both ways, SHA-256, the
sealing ones salted with the primary) and closes the TPM again, as the
plug-in does. Writes one CSV line per call: peer,op,iteration,start_ns,end_ns.

usage: pytss_peer.py FIXTURES_DIR ITERATIONS OUT.csv
"""
import hashlib
import os
import sys
import time

from tpm2_pytss import ESAPI
from tpm2_pytss.constants import ESYS_TR, TPM2_ALG, TPM2_CAP, TPM2_RH, TPM2_SE, TPM2_ST, TPMA_SESSION
from tpm2_pytss.types import (TPM2B_DIGEST, TPM2B_PRIVATE, TPM2B_PUBLIC, TPM2B_SENSITIVE_CREATE, TPML_PCR_SELECTION,
                              TPMS_PCR_SELECTION, TPMT_PUBLIC, TPMT_SIG_SCHEME, TPMT_SYM_DEF, TPMT_TK_HASHCHECK,
                              TPMU_SYM_KEY_BITS, TPMU_SYM_MODE, TPM2B_SENSITIVE_DATA, TPMS_SENSITIVE_CREATE)

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import blobs  # noqa: E402

NV_BUFFER_MAX = 0x12C

TCTI = "device:/dev/tpmrm0" if os.path.exists("/dev/tpmrm0") else "device:/dev/tpm0"
SYMMETRIC = TPMT_SYM_DEF(algorithm=TPM2_ALG.AES, keyBits=TPMU_SYM_KEY_BITS(aes=128), mode=TPMU_SYM_MODE(aes=TPM2_ALG.CFB))
BOTH_WAYS = TPMA_SESSION.DECRYPT | TPMA_SESSION.ENCRYPT


def public(area_bytes):
    return TPM2B_PUBLIC(publicArea=TPMT_PUBLIC.unmarshal(area_bytes)[0])


def ecdsa_sha256():
    scheme = TPMT_SIG_SCHEME(scheme=TPM2_ALG.ECDSA)
    scheme.details.ecdsa.hashAlg = TPM2_ALG.SHA256
    return scheme


def session(esys, salt=ESYS_TR.NONE):
    handle = esys.start_auth_session(salt, ESYS_TR.NONE, TPM2_SE.HMAC, SYMMETRIC, TPM2_ALG.SHA256)
    esys.trsess_set_attributes(handle, BOTH_WAYS, BOTH_WAYS)
    return handle


def in_session(esys, command, salt=ESYS_TR.NONE):
    handle = session(esys, salt)
    result = command(handle)
    esys.flush_context(handle)
    return result


def primary(esys):
    return in_session(esys, lambda s: esys.create_primary(TPM2B_SENSITIVE_CREATE(), public(blobs.PRIMARY),
                                                          ESYS_TR.OWNER, session1=s))[0]


def create(template, data=b"", salted=False):
    with ESAPI(TCTI) as esys:
        parent = primary(esys)
        sensitive = TPM2B_SENSITIVE_CREATE(TPMS_SENSITIVE_CREATE(data=TPM2B_SENSITIVE_DATA(data)))
        private, pub, _, _, _ = in_session(esys, lambda s: esys.create(parent, sensitive, public(template),
                                                                       session1=s),
                                           parent if salted else ESYS_TR.NONE)
        esys.flush_context(parent)
        return blobs.make_blob(bytes(private.buffer), pub.publicArea.marshal())


def with_loaded(blob, work):
    private, area = blobs.split_blob(blob)
    with ESAPI(TCTI) as esys:
        parent = primary(esys)
        key = in_session(esys, lambda s: esys.load(parent, TPM2B_PRIVATE(private), public(area), session1=s))
        result = work(esys, parent, key)
        esys.flush_context(key)
        esys.flush_context(parent)
        return result


def point(esys, key):
    pub = esys.read_public(key)[0].publicArea.unique.ecc
    return b"\x04" + bytes(pub.x.buffer) + bytes(pub.y.buffer)


def unseal(blob):
    return with_loaded(blob, lambda esys, parent, key: bytes(in_session(esys, lambda s: esys.unseal(key, session1=s),
                                                                        parent).buffer))


def sign(blob, message):
    digest = TPM2B_DIGEST(hashlib.sha256(message).digest())
    ticket = TPMT_TK_HASHCHECK(tag=TPM2_ST.HASHCHECK, hierarchy=TPM2_RH.NULL)
    return with_loaded(blob, lambda esys, parent, key: in_session(
        esys, lambda s: esys.sign(key, digest, ecdsa_sha256(), ticket, session1=s)))


def quote(blob, nonce):
    pcrs = TPML_PCR_SELECTION([TPMS_PCR_SELECTION(hash=TPM2_ALG.SHA256, sizeofSelect=3, pcrSelect=b"\xff\x00\x00")])

    def work(esys, parent, key):
        key_point = point(esys, key)
        return key_point, in_session(esys, lambda s: esys.quote(key, pcrs, nonce, ecdsa_sha256(), session1=s))
    return with_loaded(blob, work)


def ek_certificate():
    with ESAPI(TCTI) as esys:
        index = esys.tr_from_tpmpublic(blobs.EK_CERT_INDEX)
        size = esys.nv_read_public(index)[0].nvPublic.dataSize
        # The TPM's NV buffer bounds each read (TPM_PT_NV_BUFFER_MAX, 0x12C).
        limit = blobs.NV_CHUNK
        _, data = esys.get_capability(TPM2_CAP.TPM_PROPERTIES, NV_BUFFER_MAX, 1)
        props = data.data.tpmProperties
        if props.count == 1 and props.tpmProperty[0].property == NV_BUFFER_MAX and props.tpmProperty[0].value:
            limit = min(blobs.NV_CHUNK, props.tpmProperty[0].value)
        cert = b""
        for offset in range(0, size, limit):
            chunk = min(limit, size - offset)
            cert += bytes(in_session(esys, lambda s: esys.nv_read(index, chunk, offset, ESYS_TR.OWNER,
                                                                  session1=s)).buffer)
        esys.tr_close(index)
        return cert


def available():
    with ESAPI(TCTI):
        return 1


def operations(fixtures):
    return {
        "seal": lambda: create(blobs.SEALED, fixtures["secret.bin"], salted=True),
        "unseal": lambda: unseal(fixtures["sealed.blob"]),
        "signer_create": lambda: create(blobs.SIGNER),
        "signer_public": lambda: with_loaded(fixtures["signer.blob"], lambda esys, parent, key: point(esys, key)),
        "signer_sign": lambda: sign(fixtures["signer.blob"], fixtures["message.bin"]),
        "ak_create": lambda: create(blobs.AK),
        "quote": lambda: quote(fixtures["ak.blob"], fixtures["nonce.bin"]),
        "ek_certificate": ek_certificate,
        "available": available,
    }


def main():
    fixtures_dir, iterations, out_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    fixtures = {}
    for name in ("secret.bin", "nonce.bin", "message.bin", "sealed.blob", "signer.blob", "ak.blob"):
        with open(os.path.join(fixtures_dir, name), "rb") as f:
            fixtures[name] = f.read()
    ops = operations(fixtures)
    # Same work as the plug-in: the secret comes back, the key is the one
    # the blob holds (checked against tavek-bench's own output by the report).
    if ops["unseal"]() != fixtures["secret.bin"]:
        sys.exit("pytss peer: unseal gave a different secret")
    with open(out_path, "w") as out:
        out.write("peer,op,iteration,start_ns,end_ns\n")
        for op in ops:
            ops[op]()  # warm-up
        for iteration in range(iterations):
            for name, run in ops.items():
                start = time.monotonic_ns()
                run()
                end = time.monotonic_ns()
                out.write(f"pytss,{name},{iteration},{start},{end}\n")


if __name__ == "__main__":
    main()
