#!/usr/bin/env python3
"""An independent client of the editing API, written against its HTTP contract with
nothing but the Python standard library, as an operator's script would be.

    editing_api_client.py publish BASE_URL TOKEN   creates a news draft, publishes it and
                                                   reads it back, published, through the
                                                   API and on its public page
    editing_api_client.py revoked BASE_URL TOKEN   expects the key to be refused
    editing_api_client.py catalog BASE_URL TOKEN   creates a draft product with a price and
                                                   reads it back through the API

Exits 0 when every expectation held; otherwise prints what differed and exits 1.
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
    """One API call; returns (status, headers, body bytes) for success and error alike."""
    data = None
    headers = {"Authorization": "Bearer " + token, "Accept": "application/json"}
    if body is not None:
        data = json.dumps(body).encode("utf-8")
        headers["Content-Type"] = "application/json"
    request = urllib.request.Request(base + "/api/admin/v1/" + path, data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, response.headers, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def json_reply(status, headers, raw, want_status, what):
    expect(status == want_status, f"{what}: status {status}, want {want_status}: {raw!r}")
    expect(headers.get("Content-Type") == "application/json", f"{what}: content type {headers.get('Content-Type')}")
    expect(raw.endswith(b"\n") and not raw.endswith(b"\n\n"), f"{what}: reply must end in one line feed")
    return json.loads(raw)


def publish(base, token):
    draft = {
        "id": "",
        "kind": "news",
        "revision": 0,
        "slug": "notes-from-a-script",
        "title": "Notes from a script",
        "summary": "Written & published by an automation key.",
        "markdown": "Written through the **editing API**.",
        "metadata": {"topics": ["automation"], "schema": "ferrolin.news.v1"},
    }
    saved = json_reply(*call(base, token, "POST", "content/save", draft), 200, "save")
    expect(saved["id"].startswith("content_"), f"save: identifier {saved['id']}")
    expect(saved["state"] == "draft" and saved["revision"] == 1, f"save: {saved}")
    expect(saved["metadata"] == {"schema": "ferrolin.news.v1", "topics": ["automation"]}, f"save: {saved}")

    status, _, raw = call(base, token, "POST", "content/transition",
                          {"content_id": saved["id"], "revision": saved["revision"], "state": "published"})
    expect(status == 204 and raw == b"", f"transition: status {status}: {raw!r}")

    read = json_reply(*call(base, token, "GET", "content/" + saved["id"]), 200, "read")
    expect(read["state"] == "published", f"read: state {read['state']}")
    expect(read["revision"] == 2, f"read: revision {read['revision']}")
    expect(read["title"] == "Notes from a script", f"read: title {read['title']}")

    listed = json_reply(*call(base, token, "GET", "content"), 200, "list")
    expect([item["id"] for item in listed["items"]] == [saved["id"]], f"list: {listed}")
    expect(listed["truncated"] is False, f"list: {listed}")

    with urllib.request.urlopen(base + "/news/notes-from-a-script/", timeout=10) as page:
        html = page.read().decode("utf-8")
    expect("Notes from a script" in html, "public page: title missing")


def revoked(base, token):
    status, headers, raw = call(base, token, "GET", "content")
    reply = json_reply(status, headers, raw, 401, "revoked key")
    expect(reply == {"error": "unauthorized", "message": "The editing key cannot authorize this request."},
           f"revoked key: {reply}")
    expect(headers.get("WWW-Authenticate") == 'Bearer realm="Ferrolin editor"',
           f"revoked key: challenge {headers.get('WWW-Authenticate')}")


def catalog(base, token):
    product = {
        "action": "create_product",
        "product_id": "product_script_mug",
        "slug": "script-mug",
        "kind": "physical",
        "tax_code": "txcd_99999999",
        "name": "Mug <made by a script>",
        "summary": "Stoneware",
        "description": "",
        "inventory_mode": "finite",
        "options_json": "[]",
        "customer_fields_json": "null",
    }
    made = json_reply(*call(base, token, "POST", "catalog/mutation", product), 200, "create product")
    expect(made == {"location": "/admin/catalog/product_script_mug/"}, f"create product: {made}")

    price = {
        "action": "create_price",
        "product_id": "product_script_mug",
        "price_id": "price_script_mug",
        "currency": "EUR",
        "unit_amount": "1850",
        "minimum_amount": "0",
        "maximum_amount": "0",
        "billing": "one_time",
        "tax_behavior": "exclusive",
        "customer_set": False,
    }
    json_reply(*call(base, token, "POST", "catalog/mutation", price), 200, "create price")

    # Numbers travel as text: a JSON number is refused as unreadable.
    refused = json_reply(*call(base, token, "POST", "catalog/mutation", dict(price, unit_amount=1850)), 400,
                         "numeric amount")
    expect(refused == {"error": "invalid_input", "message": "The catalog fields are invalid."}, f"numeric: {refused}")

    read = json_reply(*call(base, token, "GET", "catalog/product_script_mug"), 200, "read product")
    expect(list(read) == ["prices", "product", "variants"], f"read: members {list(read)}")
    expect(read["product"]["status"] == "draft" and read["product"]["revision"] == 1, f"read: {read['product']}")
    expect(read["product"]["name"] == "Mug <made by a script>", f"read: {read['product']}")
    expect([(p["id"], p["currency"], p["unit_amount"], p["active"]) for p in read["prices"]] ==
           [("price_script_mug", "eur", 1850, True)], f"read: prices {read['prices']}")
    expect(read["variants"] == [], f"read: variants {read['variants']}")

    listed = json_reply(*call(base, token, "GET", "catalog"), 200, "list")
    expect([item["id"] for item in listed["items"]] == ["product_script_mug"], f"list: {listed}")
    expect(listed["truncated"] is False, f"list: {listed}")


def main(argv):
    phases = {"publish": publish, "revoked": revoked, "catalog": catalog}
    if len(argv) != 4 or argv[1] not in phases:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        phases[argv[1]](argv[2].rstrip("/"), argv[3])
    except Failure as failure:
        print(failure, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
