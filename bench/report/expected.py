# SPDX-License-Identifier: Apache-2.0
"""The TPM commands each call should send, success path, in order.

`PART` entries are the commands the operation's own steps send; `IMPLIED`
ones are sent by ESAPI for a call the steps prescribe (Esys_TR_FromTPMPublic
reads the index's public area itself). The device TCTI's GetRandom at open is
the stack's own and is named apart (STACK_AT_OPEN).
"""

SAS, CP, FLUSH = "StartAuthSession", "CreatePrimary", "FlushContext"
PRIMARY = [SAS, CP, FLUSH]
CREATE = PRIMARY + [SAS, "Create", FLUSH, FLUSH]
LOAD = PRIMARY + [SAS, "Load", FLUSH]

STACK_AT_OPEN = "GetRandom"


def ek_certificate(nv_size, chunk=1024):
    reads = []
    for _ in range(0, nv_size, chunk):
        reads += [SAS, "NV_Read", FLUSH]
    return ["NV_ReadPublic", "NV_ReadPublic", "GetCapability"] + reads


def expected(op, nv_size):
    table = {
        "seal": CREATE,
        "unseal": LOAD + [SAS, "Unseal", FLUSH, FLUSH, FLUSH],
        "signer_create": CREATE,
        "signer_public": LOAD + ["ReadPublic", FLUSH, FLUSH],
        "signer_sign": LOAD + [SAS, "Sign", FLUSH, FLUSH, FLUSH],
        "ak_create": CREATE,
        "quote": LOAD + ["ReadPublic", SAS, "Quote", FLUSH, FLUSH, FLUSH],
        "ek_certificate": ek_certificate(nv_size),
        "available": [],
    }
    return table[op]


NOTES = {
    "ek_certificate": "the first NV_ReadPublic is ESAPI's, sent by the Esys_TR_FromTPMPublic that the operation "
                      "makes to get an object for the index; the second is the operation's own Esys_NV_ReadPublic; "
                      "GetCapability asks for the TPM's NV buffer size (TPM_PT_NV_BUFFER_MAX), which bounds each "
                      "NV_Read",
}
