#!/usr/bin/env python3
"""A stand-in of Stripe's API for tests, on the Python standard library only.

It serves HTTPS on 127.0.0.1 with the certificate the test made, answers the six endpoints
the gateway uses in Stripe's documented shapes (hosted addresses on Stripe's real hosts),
and enforces the rules of Stripe's that the gateway relies on: a secret key of test mode
(401 without), `expires_at` 30 minutes to 24 hours after the session's creation, and
idempotency keys (the same parameters answered by the first result, other ones refused).

Every API request is recorded. Tests steer it through /_standin/ (no key needed):
  GET  /_standin/requests                   the recorded requests, oldest first
  POST /_standin/reset                      forgets requests, faults and idempotency keys
  POST /_standin/fault                      {"method", "path", "kind", "count", "seconds"}
        kind: "500", "404", "400", "delay" (answers after `seconds`), "malformed",
        "livemode" (answers with livemode true); applies to the next `count` requests
        whose path begins with `path`
  POST /_standin/sessions/<id>              fields merged into the stored session; the
        helper members "pay" (true: complete and paid, with a customer, a payment intent
        and a charge with a receipt) and "subscription" (a subscription to create) apply
  POST /_standin/objects                    {"kind": "subscription"|"refund", "object": {...}}
        stores an object as it will be read back
  POST /_standin/lock                       {"database", "seconds", "method", "path", "count"}
        another process's write lock on an SQLite file, as an operator's sqlite3 session or a
        backup takes it: taken while answering each of the next `count` API requests whose
        path begins with `path` (before the answer goes out, so the caller's next write
        meets it), or at once when no path is given; each is given back after `seconds`
  GET  /_standin/holds                      the write locks taken, oldest first: the request
        path, and when the lock was taken and given back (Unix seconds; null while held)

The first line on standard output is "listening <port>".
"""

import argparse
import hashlib
import json
import secrets
import sqlite3
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

API_VERSION_RELEASE = "dahlia"

lock = threading.Lock()
requests_log = []
faults = []
sessions = {}
refunds = {}
subscriptions = {}
intents = {}  # payment intent id -> {"currency", "amount"}
idempotency = {}  # (path, key) -> (digest, status, body)
lock_triggers = []  # {"database", "seconds", "method", "path", "count"}
holds = []  # {"path", "taken", "released"}


def new_id(prefix):
    return prefix + secrets.token_hex(12)


def error_body(kind, message, code=None):
    err = {"type": kind, "message": message}
    if code:
        err["code"] = code
    return {"error": err}


def form_dict(pairs):
    d = {}
    for k, v in pairs:
        d.setdefault(k, v)
    return d


def hold_write_lock(database, seconds, path):
    """Takes the write lock of the SQLite file and gives it back after `seconds`; returns once
    the lock is held."""
    conn = sqlite3.connect(database, timeout=30, isolation_level=None, check_same_thread=False)
    conn.execute("BEGIN IMMEDIATE")
    hold = {"path": path, "taken": time.time(), "released": None}
    with lock:
        holds.append(hold)

    def give_back():
        conn.execute("ROLLBACK")
        conn.close()
        with lock:
            hold["released"] = time.time()

    timer = threading.Timer(float(seconds), give_back)
    timer.daemon = True
    timer.start()


def session_for_answer(s, expand):
    out = dict(s)
    pi = s.get("payment_intent")
    if pi and "payment_intent" in expand or "payment_intent.latest_charge" in expand:
        if pi:
            intent = {"id": pi, "object": "payment_intent", "latest_charge": s.get("_charge")}
            if "payment_intent.latest_charge" not in expand and s.get("_charge"):
                intent["latest_charge"] = s["_charge"]["id"]
            out["payment_intent"] = intent
    if "invoice" in expand and s.get("_invoice"):
        out["invoice"] = s["_invoice"]
    sub = s.get("subscription")
    if sub and "subscription.latest_invoice" in expand:
        stored = subscriptions.get(sub, {"id": sub, "object": "subscription"})
        obj = dict(stored)
        obj["latest_invoice"] = s.get("_subscription_invoice")
        out["subscription"] = obj
    for k in list(out):
        if k.startswith("_"):
            del out[k]
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stripe-standin"

    def log_message(self, fmt, *args):  # quiet
        pass

    def send_json(self, status, obj=None, raw=None):
        body = raw if raw is not None else json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    # ---- control ----

    def control(self, method, path, body):
        global requests_log, faults
        if method == "GET" and path == "/_standin/requests":
            with lock:
                return self.send_json(200, requests_log)
        if method == "GET" and path == "/_standin/holds":
            with lock:
                return self.send_json(200, holds)
        doc = json.loads(body or b"{}")
        if path == "/_standin/lock":
            if not doc.get("path"):
                hold_write_lock(doc["database"], doc["seconds"], "")
                return self.send_json(200, {})
            doc.setdefault("count", 1)
            with lock:
                lock_triggers.append(doc)
            return self.send_json(200, {})
        with lock:
            if path == "/_standin/reset":
                requests_log = []
                faults = []
                idempotency.clear()
                lock_triggers.clear()
                holds.clear()
                return self.send_json(200, {})
            if path == "/_standin/fault":
                doc.setdefault("count", 1)
                faults.append(doc)
                return self.send_json(200, {})
            if path == "/_standin/objects":
                obj = doc["object"]
                if doc["kind"] == "subscription":
                    subscriptions[obj["id"]] = obj
                elif doc["kind"] == "refund":
                    refunds[obj["id"]] = obj
                return self.send_json(200, obj)
            if path.startswith("/_standin/sessions/"):
                sid = path[len("/_standin/sessions/"):]
                s = sessions.get(sid)
                if s is None:
                    return self.send_json(404, error_body("invalid_request_error", "no such session"))
                pay = doc.pop("pay", False)
                sub = doc.pop("subscription", None)
                if pay:
                    customer = s.get("customer") or new_id("cus_test_")
                    pi = new_id("pi_test_")
                    intents[pi] = {"currency": s["currency"], "amount": s["amount_total"]}
                    charge = new_id("ch_test_")
                    s.update({
                        "status": "complete",
                        "payment_status": "paid",
                        "customer": customer,
                        "customer_details": {
                            "email": s.get("customer_email") or "buyer@example.com",
                            "name": "Robin Buyer",
                            "address": {"line1": "1 Main St", "line2": None, "city": "Toronto",
                                        "state": "ON", "postal_code": "M5V 1A1", "country": "CA"},
                        },
                        "_charge": {"id": charge, "object": "charge",
                                    "receipt_url": "https://pay.stripe.com/receipts/payment/" + charge},
                    })
                    if s["mode"] == "payment":
                        s["payment_intent"] = pi
                if sub is not None:
                    sub.setdefault("customer", s.get("customer"))
                    subscriptions[sub["id"]] = sub
                    s["subscription"] = sub["id"]
                s.update(doc)
                return self.send_json(200, session_for_answer(s, []))
        return self.send_json(404, {})

    # ---- the API ----

    def handle_any(self, method):
        parsed = urllib.parse.urlsplit(self.path)
        path = parsed.path
        body = self.read_body()
        if path.startswith("/_standin/"):
            return self.control(method, path, body)
        query = urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)
        form = urllib.parse.parse_qsl(body.decode(), keep_blank_values=True) if body else []
        auth = self.headers.get("Authorization") or ""
        record = {
            "method": method,
            "path": path,
            "expand": [v for k, v in query if k == "expand[]"],
            "form": form,
            "stripe_version": self.headers.get("Stripe-Version") or "",
            "idempotency_key": self.headers.get("Idempotency-Key") or "",
            "authorization": auth,
        }
        with lock:
            requests_log.append(record)
            fault = None
            for f in faults:
                if f["count"] > 0 and path.startswith(f.get("path", "")) and f.get("method", method) == method:
                    f["count"] -= 1
                    fault = f
                    break
            trigger = None
            for t in lock_triggers:
                if t["count"] > 0 and path.startswith(t["path"]) and t.get("method", method) == method:
                    t["count"] -= 1
                    trigger = t
                    break
        if not (auth.startswith("Bearer sk_test_") or auth.startswith("Bearer rk_test_")):
            return self.send_json(401, error_body("invalid_request_error", "You did not provide an API key."))
        if trigger:
            hold_write_lock(trigger["database"], trigger["seconds"], path)
        livemode = False
        if fault:
            kind = fault["kind"]
            if kind == "500":
                return self.send_json(500, error_body("api_error", "Something went wrong on Stripe's end."))
            if kind == "404":
                return self.send_json(404, error_body("invalid_request_error", "No such object", "resource_missing"))
            if kind == "400":
                return self.send_json(400, error_body("invalid_request_error",
                                                      fault.get("message", "Invalid request."), fault.get("code")))
            if kind == "malformed":
                return self.send_json(200, raw=b'{"id": "cs_broken", ')
            if kind == "delay":
                time.sleep(float(fault.get("seconds", 15)))
            if kind == "livemode":
                livemode = True
        status, obj = self.dispatch(method, path, form, record["idempotency_key"], record["expand"])
        if livemode and isinstance(obj, dict) and "livemode" in obj:
            obj = dict(obj, livemode=True)
        return self.send_json(status, obj)

    def dispatch(self, method, path, form, key, expand):
        if method == "POST" and key:
            digest = hashlib.sha256(json.dumps([path, form]).encode()).hexdigest()
            with lock:
                seen = idempotency.get((path, key))
            if seen:
                if seen[0] != digest:
                    return 400, error_body(
                        "idempotency_error",
                        "Keys for idempotent requests can only be used with the same parameters they were first used with.")
                return seen[1], seen[2]
            status, obj = self.create(path, form)
            if status < 500:
                with lock:
                    idempotency[(path, key)] = (digest, status, obj)
            return status, obj
        if method == "POST":
            return self.create(path, form)
        with lock:
            if path.startswith("/v1/checkout/sessions/"):
                s = sessions.get(path.rsplit("/", 1)[1])
                return (200, session_for_answer(s, expand)) if s else (404, error_body(
                    "invalid_request_error", "No such checkout.session", "resource_missing"))
            if path.startswith("/v1/refunds/"):
                r = refunds.get(path.rsplit("/", 1)[1])
                return (200, r) if r else (404, error_body("invalid_request_error", "No such refund",
                                                           "resource_missing"))
            if path.startswith("/v1/subscriptions/"):
                s = subscriptions.get(path.rsplit("/", 1)[1])
                return (200, s) if s else (404, error_body("invalid_request_error", "No such subscription",
                                                           "resource_missing"))
        return 404, error_body("invalid_request_error", "Unrecognized request URL")

    def create(self, path, form):
        f = form_dict(form)
        now = int(time.time())
        if path == "/v1/checkout/sessions":
            try:
                expires = int(f.get("expires_at", now + 86400))
            except ValueError:
                return 400, error_body("invalid_request_error", "Invalid integer: expires_at")
            if expires < now + 1800 or expires > now + 86400:
                return 400, error_body("invalid_request_error",
                                       "The `expires_at` timestamp must be between 30 minutes and 24 hours "
                                       "after the Checkout Session is created.", "parameter_invalid_integer")
            sid = new_id("cs_test_")
            total = 0
            currency = None
            i = 0
            while f"line_items[{i}][quantity]" in f:
                qty = int(f[f"line_items[{i}][quantity]"])
                amount = int(f.get(f"line_items[{i}][price_data][unit_amount]", "1000"))
                currency = currency or f.get(f"line_items[{i}][price_data][currency]", "cad")
                total += qty * amount
                i += 1
            s = {
                "id": sid,
                "object": "checkout.session",
                "url": "https://checkout.stripe.com/c/pay/" + sid + "#fidkdWxOYHwnPyd1blpxYHZxWjA0",
                "expires_at": expires,
                "created": now,
                "livemode": False,
                "mode": f.get("mode"),
                "status": "open",
                "payment_status": "unpaid",
                "client_reference_id": f.get("client_reference_id"),
                "metadata": {"order_id": f.get("metadata[order_id]")} if "metadata[order_id]" in f else {},
                "customer": f.get("customer"),
                "customer_email": f.get("customer_email"),
                "customer_details": None,
                "currency": currency or "cad",
                "amount_subtotal": total,
                "amount_total": total,
                "total_details": {"amount_discount": 0, "amount_shipping": 0, "amount_tax": 0},
                "payment_intent": None,
                "subscription": None,
                "invoice": None,
                "success_url": f.get("success_url"),
                "cancel_url": f.get("cancel_url"),
            }
            with lock:
                sessions[sid] = s
            return 200, session_for_answer(s, [])
        if path == "/v1/billing_portal/sessions":
            if not f.get("customer", "").startswith("cus_"):
                return 400, error_body("invalid_request_error", "No such customer", "resource_missing")
            return 200, {"id": new_id("bps_"), "object": "billing_portal.session", "customer": f["customer"],
                         "livemode": False, "return_url": f.get("return_url"),
                         "url": "https://billing.stripe.com/p/session/test_" + secrets.token_hex(16)}
        if path == "/v1/refunds":
            pi = f.get("payment_intent", "")
            with lock:
                intent = intents.get(pi)
            if intent is None:
                return 400, error_body("invalid_request_error", "No such payment_intent: '%s'" % pi,
                                       "resource_missing")
            rid = new_id("re_test_")
            metadata = {k[len("metadata["):-1]: v for k, v in form if k.startswith("metadata[")}
            r = {"id": rid, "object": "refund", "amount": int(f.get("amount", intent["amount"])),
                 "currency": intent["currency"], "payment_intent": pi, "status": "succeeded",
                 "reason": f.get("reason"), "metadata": metadata, "failure_reason": None, "created": now}
            with lock:
                refunds[rid] = r
            return 200, r
        return 404, error_body("invalid_request_error", "Unrecognized request URL")

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--port", type=int, default=0)
    a = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    server.daemon_threads = True
    # A client that gave up on a delayed answer is no fault of the stand-in's.
    server.handle_error = lambda request, address: None
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("listening %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
