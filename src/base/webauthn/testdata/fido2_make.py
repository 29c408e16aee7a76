#!/usr/bin/python3
"""Builds WebAuthn responses with python3-fido2 and python3-cryptography, independently of our
software authenticator, for our verifier to check.

Usage: fido2_make.py RP_ID ORIGIN USER_ID CREATE_CHALLENGE GET_CHALLENGE
(USER_ID and the challenges in unpadded Base64URL.)

Prints {"registrations": [...], "assertions": [...]}: each registration is {"name",
"expect": "accept" | "refuse", "credential"} in the browser's JSON form; each assertion is
{"name", "registration" (index of the credential that signs), "sign_count", "expect",
"credential"}.
"""

import datetime
import hashlib
import json
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
from fido2 import cbor
from fido2.cose import ES256
from fido2.ctap2 import AttestedCredentialData, AuthenticatorData
from fido2.utils import websafe_decode, websafe_encode

UP, UV, BE, BS, AT = 0x01, 0x04, 0x08, 0x10, 0x40
AAGUID = bytes.fromhex("0123456789abcdef0123456789abcdef")
OID_AAGUID = x509.ObjectIdentifier("1.3.6.1.4.1.45724.1.1.4")


def client_data(kind, challenge, origin):
    # Python's own JSON layout (spaces after separators), unlike a browser's.
    return json.dumps(
        {"type": kind, "challenge": websafe_encode(challenge), "origin": origin, "crossOrigin": False}
    ).encode()


def sign(key, data):
    return key.sign(data, ec.ECDSA(hashes.SHA256()))


def attestation_certificate(key):
    name = x509.Name(
        [
            x509.NameAttribute(NameOID.COUNTRY_NAME, "SE"),
            x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Cross-check Vendor"),
            x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, "Authenticator Attestation"),
            x509.NameAttribute(NameOID.COMMON_NAME, "Cross-check Authenticator"),
        ]
    )
    now = datetime.datetime.utcnow()
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=365))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.UnrecognizedExtension(OID_AAGUID, b"\x04\x10" + AAGUID), critical=False)
        .sign(key, hashes.SHA256())
    )
    return cert.public_bytes(serialization.Encoding.DER)


def registration(rp_id, origin, challenge, fmt, flags, sign_count, tamper=False):
    key = ec.generate_private_key(ec.SECP256R1())
    cred_id = os.urandom(32)
    cose = ES256.from_cryptography_key(key.public_key())
    auth_data = AuthenticatorData.create(
        hashlib.sha256(rp_id.encode()).digest(),
        flags | AT,
        sign_count,
        AttestedCredentialData.create(AAGUID, cred_id, cose),
    )
    cdj = client_data("webauthn.create", challenge, origin)
    signed = auth_data + hashlib.sha256(cdj).digest()
    if fmt == "none":
        statement = {}
    elif fmt == "packed-self":
        signer = ec.generate_private_key(ec.SECP256R1()) if tamper else key
        statement = {"alg": -7, "sig": sign(signer, signed)}
    else:
        att_key = ec.generate_private_key(ec.SECP256R1())
        statement = {"alg": -7, "sig": sign(att_key, signed), "x5c": [attestation_certificate(att_key)]}
    # The WebAuthn form, with text keys (AttestationObject.create writes CTAP's integer keys).
    attestation = cbor.encode({"fmt": "none" if fmt == "none" else "packed", "attStmt": statement, "authData": bytes(auth_data)})
    credential = {
        "id": websafe_encode(cred_id),
        "rawId": websafe_encode(cred_id),
        "type": "public-key",
        "authenticatorAttachment": "cross-platform",
        "clientExtensionResults": {},
        "response": {
            "clientDataJSON": websafe_encode(cdj),
            "attestationObject": websafe_encode(attestation),
            "transports": ["usb", "nfc"],
        },
    }
    return key, cred_id, credential


def assertion(rp_id, origin, challenge, key, cred_id, user_id, flags, sign_count, tamper=False):
    auth_data = AuthenticatorData.create(hashlib.sha256(rp_id.encode()).digest(), flags, sign_count)
    cdj = client_data("webauthn.get", challenge, origin)
    signature = sign(key, auth_data + hashlib.sha256(cdj).digest())
    if tamper:
        # A valid signature by the same key over other client data.
        signature = sign(key, auth_data + hashlib.sha256(cdj + b" ").digest())
    return {
        "id": websafe_encode(cred_id),
        "rawId": websafe_encode(cred_id),
        "type": "public-key",
        "authenticatorAttachment": None,
        "clientExtensionResults": {},
        "response": {
            "authenticatorData": websafe_encode(bytes(auth_data)),
            "clientDataJSON": websafe_encode(cdj),
            "signature": websafe_encode(signature),
            "userHandle": websafe_encode(user_id),
        },
    }


def main():
    rp_id, origin, user_id = sys.argv[1], sys.argv[2], websafe_decode(sys.argv[3])
    create_challenge, get_challenge = websafe_decode(sys.argv[4]), websafe_decode(sys.argv[5])
    out = {"registrations": [], "assertions": []}
    made = []
    for name, fmt, flags, count in [
        ("none", "none", UP | UV, 0),
        ("packed self", "packed-self", UP | UV | BE | BS, 7),
        ("packed certificate", "packed-x5c", UP | UV, 100),
    ]:
        key, cred_id, credential = registration(rp_id, origin, create_challenge, fmt, flags, count)
        out["registrations"].append({"name": name, "expect": "accept", "credential": credential})
        made.append((key, cred_id, flags, count))
    _, _, forged = registration(rp_id, origin, create_challenge, "packed-self", UP | UV, 0, tamper=True)
    out["registrations"].append({"name": "self attestation by another key", "expect": "refuse", "credential": forged})

    for i, (key, cred_id, flags, count) in enumerate(made):
        out["assertions"].append(
            {
                "name": "sign-in with %s" % out["registrations"][i]["name"],
                "registration": i,
                "sign_count": count + 1 if count else 0,
                "expect": "accept",
                "credential": assertion(
                    rp_id, origin, get_challenge, key, cred_id, user_id, flags & (UP | UV | BE | BS), count + 1 if count else 0
                ),
            }
        )
    key, cred_id, flags, count = made[0]
    out["assertions"].append(
        {
            "name": "signature over other client data",
            "registration": 0,
            "sign_count": 0,
            "expect": "refuse",
            "credential": assertion(rp_id, origin, get_challenge, key, cred_id, user_id, UP | UV, 0, tamper=True),
        }
    )
    out["assertions"].append(
        {
            "name": "user verification missing",
            "registration": 0,
            "sign_count": 0,
            "expect": "refuse",
            "credential": assertion(rp_id, origin, get_challenge, key, cred_id, user_id, UP, 0),
        }
    )
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
