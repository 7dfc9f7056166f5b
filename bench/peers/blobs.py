# SPDX-License-Identifier: Apache-2.0
"""The plug-in's templates and blob layout, for the peers that redo its work.

The templates are marshalled TPMT_PUBLIC areas: the same bytes the plug-in
sends, so every peer derives the same storage primary and creates the same
kinds of children.
"""
import struct

# ECC P-256 restricted decryption key, AES-128-CFB, empty unique point.
PRIMARY = bytes.fromhex("0023000b00030072" "0000" "000600800043" "0010" "0003" "0010" "0000" "0000")
# Keyed-hash sealed data object: fixedTPM, fixedParent, userWithAuth.
SEALED = bytes.fromhex("0008000b00000052" "0000" "0010" "0000")
# ECDSA-SHA256 P-256 signing key; the AK adds restricted.
SIGNER = bytes.fromhex("0023000b00040072" "0000" "0010" "0018000b" "0003" "0010" "0000" "0000")
AK = bytes.fromhex("0023000b00050072" "0000" "0010" "0018000b" "0003" "0010" "0000" "0000")

EK_CERT_INDEX = 0x01C0000A
NV_CHUNK = 1024


def split_blob(blob):
    """(private bytes, marshalled TPMT_PUBLIC) of a plug-in blob."""
    (length,) = struct.unpack_from("<I", blob)
    return blob[4:4 + length], blob[4 + length:]


def tpm2b(data):
    """A TPM2B: 16-bit big-endian size, then the bytes."""
    return struct.pack(">H", len(data)) + data


def make_blob(private, public):
    return struct.pack("<I", len(private)) + private + public
