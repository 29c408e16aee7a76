// Payments in test mode for a browser test file: the Stripe stand-in (src/e2e/stripe/standin.py)
// on a loopback port with a certificate of a throwaway authority made here, the settings that
// point the server's gateway at it, and the webhook deliveries that Stripe would send, signed
// by Stripe's own npm package with the site's webhook secret.
//
// The stand-in's hosted pages live on Stripe's real hosts, which the browser never reaches:
// a scenario intercepts those navigations (interceptStripePages) and plays the buyer's part
// at Stripe through the stand-in's control endpoints (completeSession, expireSession).
import https from 'node:https';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Child, requireModule, run } from './processes.mjs';

const kStandIn = fileURLToPath(new URL('../../stripe/standin.py', import.meta.url));

// Test-mode credentials of the site; the stand-in takes any test key.
export const kStripeSecretKey = 'sk_test_browser_0123456789abcdefgh';
export const kWebhookSecret = 'whsec_browser_0123456789abcdefgh';
// The API release the gateway and the webhook receiver speak.
const kAPIVersion = '2026-07-29.dahlia';

// A one-day authority and a certificate for 127.0.0.1 signed by it, made by the openssl
// command; the server trusts the authority through its CA-file setting.
async function makeAuthority(openssl, dir) {
  await mkdir(dir, { recursive: true });
  const file = (name) => path.join(dir, name);
  await run(openssl, [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
    '-subj', '/CN=stripe-standin-ca', '-keyout', file('ca.key'), '-out', file('ca.pem'),
  ]);
  await run(openssl, [
    'req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', '/CN=stripe-standin',
    '-keyout', file('leaf.key'), '-out', file('leaf.csr'),
  ]);
  await writeFile(file('leaf.ext'), 'subjectAltName=IP:127.0.0.1\n');
  await run(openssl, [
    'x509', '-req', '-in', file('leaf.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'), '-CAcreateserial',
    '-days', '1', '-extfile', file('leaf.ext'), '-out', file('leaf.pem'),
  ]);
  return { ca: file('ca.pem'), cert: file('leaf.pem'), key: file('leaf.key') };
}

export class StripeStandIn {
  static async start({ python, openssl, dir }) {
    const { ca, cert, key } = await makeAuthority(openssl, dir);
    const child = new Child('the Stripe stand-in', python, [kStandIn, '--cert', cert, '--key', key]);
    const port = Number(await child.waitFor((out) => /listening (\d+)/.exec(out)?.[1], 'its port', 30_000));
    const stripe = await requireModule('stripe');
    return new StripeStandIn(child, port, await readFile(ca), ca, new stripe.default(kStripeSecretKey));
  }

  constructor(child, port, caBytes, caFile, stripe) {
    this.child = child;
    this.port = port;
    this.caBytes = caBytes;
    this.caFile = caFile;
    this.stripe = stripe;
    this.events = 0;
  }

  get apiBase() {
    return `https://127.0.0.1:${this.port}`;
  }

  // The settings that make the server take payments in test mode through the stand-in.
  serverSettings() {
    return {
      TAVERMOSS_STRIPE_MODE: 'test',
      TAVERMOSS_STRIPE_SECRET_KEY: kStripeSecretKey,
      TAVERMOSS_STRIPE_WEBHOOK_SECRET: kWebhookSecret,
      TAVERMOSS_TEST_STRIPE_API_BASE: this.apiBase,
      TAVERMOSS_TEST_STRIPE_CA_FILE: this.caFile,
    };
  }

  request(method, target, body) {
    return new Promise((resolve, reject) => {
      const req = https.request({
        host: '127.0.0.1', port: this.port, path: target, method, ca: this.caBytes, timeout: 10_000,
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      }, (res) => {
        let text = '';
        res.setEncoding('utf8').on('data', (d) => { text += d; });
        res.on('end', () => {
          if (res.statusCode !== 200) reject(new Error(`stand-in ${method} ${target}: ${res.statusCode} ${text}`));
          else resolve(JSON.parse(text));
        });
      });
      req.on('error', reject);
      req.on('timeout', () => req.destroy(new Error(`stand-in ${method} ${target}: no answer`)));
      req.end(body === undefined ? undefined : JSON.stringify(body));
    });
  }

  // Every API request the stand-in was sent, oldest first: { method, path, expand, form
  // (pairs), stripe_version, idempotency_key, authorization }.
  requests() {
    return this.request('GET', '/_standin/requests');
  }

  // The Checkout sessions the gateway asked for, oldest first, each with its form as an
  // object (first value of each field) and its idempotency key.
  async sessionRequests() {
    return (await this.requests())
      .filter((r) => r.method === 'POST' && r.path === '/v1/checkout/sessions')
      .map((r) => ({ key: r.idempotency_key, form: Object.fromEntries([...r.form].reverse()) }));
  }

  // The refunds the gateway asked for, oldest first, as sessionRequests answers sessions.
  async refundRequests() {
    return (await this.requests())
      .filter((r) => r.method === 'POST' && r.path === '/v1/refunds')
      .map((r) => ({ key: r.idempotency_key, form: Object.fromEntries([...r.form].reverse()) }));
  }

  // The buyer pays on Stripe's page: the session becomes complete and paid, with a customer.
  // shipping ({ name, address: { line1, city, state, postal_code, country, ... } }) is the
  // address the buyer gave for a physical purchase. Answers the session as Stripe would.
  completeSession(id, { shipping } = {}) {
    return this.request('POST', `/_standin/sessions/${id}`, {
      pay: true, ...(shipping ? { collected_information: { shipping_details: shipping } } : {}),
    });
  }

  // The session runs out unpaid.
  expireSession(id) {
    return this.request('POST', `/_standin/sessions/${id}`, { status: 'expired' });
  }

  // The next count requests whose path begins with prefix meet the fault ("500", "404",
  // "400", "delay", "malformed" or "livemode").
  fault(prefix, kind, { count = 1, seconds = 0 } = {}) {
    return this.request('POST', '/_standin/fault', { path: prefix, kind, count, seconds });
  }

  // An event of Stripe's shape about the object, and the Stripe-Signature header that
  // Stripe's package makes for it with the site's webhook secret.
  signedEvent(type, objectID) {
    const payload = JSON.stringify({
      id: `evt_browser_${Date.now()}_${++this.events}`,
      object: 'event',
      api_version: kAPIVersion,
      type,
      livemode: false,
      created: Math.floor(Date.now() / 1000),
      data: { object: { id: objectID } },
    });
    return { payload, signature: this.stripe.webhooks.generateTestHeaderString({ payload, secret: kWebhookSecret }) };
  }

  stop() {
    return this.child.stop('SIGTERM', 10_000);
  }
}

// Sends the navigations to Stripe's hosted Checkout and billing-portal pages of the context
// to a plain stand-in page instead, and records their addresses in order. The redirects that
// lead there are intercepted only while the context has a single page: with a second page
// open, Chromium follows them to the network, where Stripe's hosts are not reached.
export async function interceptStripePages(context) {
  const visits = [];
  const page = (title) => `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${title}</title>` +
    `</head><body><h1>${title}</h1></body></html>`;
  await context.route('https://checkout.stripe.com/**', (route) => {
    visits.push(route.request().url());
    return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: page('Stripe test Checkout') });
  });
  await context.route('https://billing.stripe.com/**', (route) => {
    visits.push(route.request().url());
    return route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: page('Stripe billing portal') });
  });
  return visits;
}
