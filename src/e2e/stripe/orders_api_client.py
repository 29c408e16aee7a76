#!/usr/bin/env python3
"""An independent client of the editing API's order endpoints, written against their HTTP
contract with nothing but the Python standard library, as an operator's script would be.

    orders_api_client.py BASE_URL TOKEN PAID_ORDER PENDING_ORDER

reads the paid order and packs it, stating what it read; reads it again and requests its
full refund; reads the pending order and cancels it. Exits 0 when every expectation held;
otherwise prints what differed and exits 1.
"""

import json
import sys
import urllib.error
import urllib.request


class Failure(Exception):
    pass


def expect(condition, message):
    if not condition:
        raise Failure(message)


def call(base, token, method, path, body=None):
    data = None
    headers = {"Authorization": "Bearer " + token, "Accept": "application/json"}
    if body is not None:
        data = json.dumps(body).encode("utf-8")
        headers["Content-Type"] = "application/json"
    request = urllib.request.Request(base + "/api/admin/v1/" + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, json.loads(response.read())
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def read_order(base, token, order_id):
    status, order = call(base, token, "GET", "orders/" + order_id)
    expect(status == 200, f"read {order_id}: status {status}: {order!r}")
    return order


def act(base, token, endpoint, order, action, **fields):
    body = {
        "action": action,
        "order_id": order["ID"],
        "mode": "test",
        "expected_updated_at": order["UpdatedAt"],
        "expected_status": order["Status"],
        "expected_total": order["Total"],
        "expected_currency": order["Currency"],
    }
    body.update(fields)
    status, reply = call(base, token, "POST", endpoint, body)
    expect(status == 200, f"{action} {order['ID']}: status {status}: {reply!r}")
    expect(reply.get("accepted") is True and reply.get("order_id") == order["ID"], f"{action}: reply {reply!r}")
    expect(reply.get("reconciliation_required") is (action == "refund"), f"{action}: reply {reply!r}")
    return reply


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    base, token, paid_id, pending_id = argv[1:]
    try:
        paid = read_order(base, token, paid_id)
        expect(paid["Status"] == "paid", f"paid order reads {paid['Status']}")
        act(base, token, "orders/fulfillment", paid, "pack")

        # What was read before the pack no longer matches.
        status, refused = call(base, token, "POST", "orders/refund", {
            "action": "refund", "order_id": paid_id, "reason": "requested_by_customer", "mode": "test",
            "expected_updated_at": paid["UpdatedAt"], "expected_status": paid["Status"],
            "expected_total": paid["Total"], "expected_currency": paid["Currency"]})
        expect(status == 409, f"refund on a stale read: status {status}: {refused!r}")

        packed = read_order(base, token, paid_id)
        expect(packed["Status"] == "packing", f"packed order reads {packed['Status']}")
        act(base, token, "orders/refund", packed, "refund", reason="requested_by_customer")

        pending = read_order(base, token, pending_id)
        expect(pending["Status"] == "pending", f"pending order reads {pending['Status']}")
        act(base, token, "orders/cancel", pending, "cancel")
    except Failure as failure:
        print(f"orders_api_client: {failure}")
        return 1
    print("orders_api_client: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
