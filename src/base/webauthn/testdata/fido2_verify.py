#!/usr/bin/python3
"""Verifies WebAuthn responses with python3-fido2's server, independently of our verifier.

Usage: fido2_verify.py CASES.json

CASES.json holds {"rp_id", "origin", "registrations": [...], "assertions": [...]}. A
registration is {"name", "user_id" (Base64URL), "challenge" (Base64URL), "credential" (the
browser's JSON form), "expect": "accept" | "refuse"}; an assertion is {"name", "registration"
(index of the registration whose credential signs), "challenge", "credential", "sign_count",
"expect"}. Prints one line per case and exits 1 when any case ends otherwise than expected.
"""

import json
import sys

from fido2.attestation.packed import PackedAttestation
from fido2.client import ClientData
from fido2.cose import ES256, CoseKey
from fido2.ctap2 import AttestationObject, AuthenticatorData
from fido2.server import Fido2Server
from fido2.utils import websafe_decode


def server(cases):
    origin = cases["origin"]
    return Fido2Server(
        {"id": cases["rp_id"], "name": "Ferrolin"},
        attestation="none",
        verify_origin=lambda o: o == origin,
    )


def check_envelope(credential):
    if credential["type"] != "public-key":
        raise ValueError("type is not public-key")
    if credential["id"] != credential["rawId"]:
        raise ValueError("id differs from rawId")
    return websafe_decode(credential["rawId"])


def register(cases, case):
    srv = server(cases)
    user = {"id": websafe_decode(case["user_id"]), "name": "user"}
    _, state = srv.register_begin(
        user,
        resident_key=True,
        user_verification="required",
        challenge=websafe_decode(case["challenge"]),
    )
    credential = case["credential"]
    raw_id = check_envelope(credential)
    response = credential["response"]
    client_data = ClientData(websafe_decode(response["clientDataJSON"]))
    if client_data.data.get("crossOrigin", False) is not False:
        raise ValueError("cross-origin ceremony")
    attestation = AttestationObject(websafe_decode(response["attestationObject"]))
    auth_data = srv.register_complete(state, client_data, attestation)
    cred_data = auth_data.credential_data
    if cred_data.credential_id != raw_id:
        raise ValueError("credential ID differs from rawId")
    key = CoseKey.parse(cred_data.public_key)
    if not isinstance(key, ES256):
        raise ValueError("credential key is not ES256")
    if attestation.fmt == "packed":
        PackedAttestation().verify(attestation.att_statement, attestation.auth_data, client_data.hash)
    elif attestation.fmt != "none" or attestation.att_statement:
        raise ValueError("unexpected attestation format")
    return cred_data, user["id"]


def assert_(cases, case, registered):
    cred_data, user_id = registered
    srv = server(cases)
    _, state = srv.authenticate_begin(
        [cred_data],
        user_verification="required",
        challenge=websafe_decode(case["challenge"]),
    )
    credential = case["credential"]
    raw_id = check_envelope(credential)
    response = credential["response"]
    client_data = ClientData(websafe_decode(response["clientDataJSON"]))
    if client_data.data.get("crossOrigin", False) is not False:
        raise ValueError("cross-origin ceremony")
    auth_data = AuthenticatorData(websafe_decode(response["authenticatorData"]))
    srv.authenticate_complete(
        state,
        [cred_data],
        raw_id,
        client_data,
        auth_data,
        websafe_decode(response["signature"]),
    )
    handle = response.get("userHandle")
    if handle is not None and websafe_decode(handle) != user_id:
        raise ValueError("user handle differs")
    if auth_data.counter != case["sign_count"]:
        raise ValueError("sign count %d, want %d" % (auth_data.counter, case["sign_count"]))


def run(name, expect, fn):
    try:
        result = fn()
        outcome = "accept"
        detail = ""
    except Exception as e:  # every refusal of fido2 counts, whatever its type
        result = None
        outcome = "refuse"
        detail = ": %s: %s" % (type(e).__name__, e)
    good = outcome == expect
    print("%s %s %s%s" % ("ok" if good else "FAIL", name, outcome, detail))
    return good, result


def main():
    with open(sys.argv[1]) as f:
        cases = json.load(f)
    all_good = True
    registered = []
    for case in cases["registrations"]:
        good, result = run(case["name"], case["expect"], lambda: register(cases, case))
        all_good &= good
        registered.append(result)
    for case in cases["assertions"]:
        reg = registered[case["registration"]]
        if reg is None:
            print("FAIL %s: its registration was refused" % case["name"])
            all_good = False
            continue
        good, _ = run(case["name"], case["expect"], lambda: assert_(cases, case, reg))
        all_good &= good
    sys.exit(0 if all_good else 1)


if __name__ == "__main__":
    main()
