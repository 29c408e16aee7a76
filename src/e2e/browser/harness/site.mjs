// One site per browser test file: a private folder with a migrated database whose first
// owner was bootstrapped, the built server on a free loopback port, the TLS front on
// another, and one headless Chromium. Scenarios run one after another against it, each
// with people of its own.
//
//   import { useSite } from './harness/site.mjs';
//   const site = useSite();
//   site.scenario('a visitor reads the news', async () => {
//     const visitor = await site.person();
//     await visitor.page.goto(site.url('/news/'));
//     ...
//   });
//
// A scenario fails when any page of its people logged a Content Security Policy
// violation, a failed integrity check or an uncaught script error; a failed scenario's
// diagnostics show what its pages logged, the requests that passed the front and what the
// server logged meanwhile.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { rmSync } from 'node:fs';
import https from 'node:https';
import { chmod, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { Person, clientAddress, launchChromium } from './browser.mjs';
import { Front, makeCertificate } from './front.mjs';
import { Child, freePort, requireModule, requireProgram, run } from './processes.mjs';
import { StripeStandIn } from './stripe.mjs';

// The first owner that every site starts with; the enrollment link that admin
// bootstrap-owner wrote for them is site.owner.enrollmentLink.
const kOwner = { username: 'owner', email: 'owner@example.test', displayName: 'Site Owner' };

// How much of the server's log a failure message carries.
const kLogTail = 16_000;

function tail(text) {
  return text.length > kLogTail ? `…${text.slice(-kLogTail)}` : text;
}

// The folders of sites not closed yet: a test file ended by a signal or a crash leaves none
// behind, unless TAVERMOSS_BROWSER_KEEP asks to keep them.
const openFolders = new Set();
process.on('exit', () => {
  if (process.env.TAVERMOSS_BROWSER_KEEP) return;
  for (const dir of openFolders) rmSync(dir, { recursive: true, force: true });
});

export class Site {
  // options.payments: the server takes payments in test mode through the Stripe stand-in
  // (site.stripe), with the policies a purchase needs, and runs its reconciliation worker.
  // options.shipping: with payments, physical goods are sold too: a shipping policy and one
  // Stripe shipping rate;
  // options.env: further TAVERMOSS_ settings of the server, the seed program and the admin
  // commands (applied last, over the payments settings);
  // options.sealingKey: make a settings sealing key with admin init-secrets-key and use it.
  constructor(options = {}) {
    this.options = options;
    this.sealingKey = options.sealingKey ?? false;
    this.stripe = null;
    this.dir = null;
    this.server = null;
    this.front = null;
    this.browser = null;
    this.people = [];
    this.addresses = 0;
  }

  // Every program is looked for before anything starts, so a missing one is the first and
  // only complaint.
  async start() {
    const tools = {
      server: await requireProgram({ what: 'the built server', env: 'TAVERMOSS_BINARY' }),
      seed: await requireProgram({ what: 'the seed program', env: 'TAVERMOSS_BROWSER_SEED' }),
      chromium: await requireProgram({ name: 'chromium', what: 'Chromium', installedBy: 'chromium' }),
      nginx: await requireProgram({ name: 'nginx', what: 'nginx', installedBy: 'nginx-light' }),
      openssl: await requireProgram({ name: 'openssl', what: 'the openssl command', installedBy: 'openssl' }),
    };
    if (this.options.payments) {
      // Debian's interpreter before PATH: a version manager's shim there spends half a
      // second of shell scripts before every start.
      tools.python = await requireProgram({
        name: 'python3', what: 'Python 3', installedBy: 'python3', first: ['/usr/bin'],
      });
    }
    this.seedProgram = tools.seed;
    try {
      await this.startStack(tools);
    } catch (err) {
      await this.close().catch(() => {});
      throw err;
    }
  }

  async startStack(tools) {
    this.dir = await mkdtemp(path.join(os.tmpdir(), 'tavermoss-browser-'));
    openFolders.add(this.dir);
    // nginx's workers run as another user when the tests run as root: let them through.
    await chmod(this.dir, 0o711);
    const port = await freePort();
    this.origin = `https://localhost:${port}`;

    // The server reads only TAVERMOSS_ settings: none of the caller's may leak in.
    const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('TAVERMOSS_')));
    this.env = {
      ...env,
      TAVERMOSS_DATABASE_PATH: path.join(this.dir, 'tavermoss.db'),
      TAVERMOSS_MEDIA_PATH: path.join(this.dir, 'media'),
      TAVERMOSS_PUBLIC_ORIGIN: this.origin,
      TAVERMOSS_ALLOWED_HOSTS: 'localhost',
      TAVERMOSS_LISTEN: '127.0.0.1:0',
    };
    if (this.options.payments) {
      this.stripe = await StripeStandIn.start({
        python: tools.python, openssl: tools.openssl, dir: path.join(this.dir, 'stripe'),
      });
      Object.assign(this.env, this.stripe.serverSettings());
      // Every order records the merchant it was placed with.
      this.env.TAVERMOSS_MERCHANT_ADDRESS = '1 Quay Street, Harbourtown';
      // A one-time purchase records the terms, privacy and refund policies it accepts, and
      // a physical one the shipping policy.
      const kinds = ['terms', 'privacy', 'refund', ...(this.options.shipping ? ['shipping'] : [])];
      if (this.options.shipping) this.env.TAVERMOSS_STRIPE_SHIPPING_RATE_IDS = 'shr_browser_standard';
      for (const kind of kinds) {
        this.env[`TAVERMOSS_${kind.toUpperCase()}_URL`] = `${this.origin}/policies/${kind}/`;
        this.env[`TAVERMOSS_${kind.toUpperCase()}_REVISION`] = `${kind}-browser-1`;
      }
    }

    Object.assign(this.env, this.options.env ?? {});

    // The browser and the certificate are made while the server's database is prepared;
    // whatever started is stopped again by close() when another part failed.
    const [browser, certificate, upstream] = await Promise.allSettled([
      requireModule('playwright-core').then((playwright) => launchChromium(playwright, tools.chromium)),
      makeCertificate(tools.openssl, path.join(this.dir, 'tls')),
      this.startServer(tools.server),
    ]);
    if (browser.status === 'fulfilled') this.browser = browser.value;
    for (const part of [browser, certificate, upstream]) {
      if (part.status === 'rejected') throw part.reason;
    }
    this.front = await Front.start({
      nginx: tools.nginx, dir: path.join(this.dir, 'front'), port, upstream: upstream.value, ...certificate.value,
    });
  }

  // Migrates the database, bootstraps the first owner and starts the server; answers the
  // address it listens on.
  async startServer(binary) {
    this.serverBinary = binary;
    const tavermoss = (args) => run(binary, args, { env: this.env });
    await tavermoss(['admin', 'migrate']);
    if (this.sealingKey) {
      const keyFile = path.join(this.dir, 'sealing.key');
      await tavermoss(['admin', 'init-secrets-key', '-output-file', keyFile]);
      this.env.TAVERMOSS_SECRETS_KEY_FILE = keyFile;
    }
    const linkFile = path.join(this.dir, 'owner-enrollment-link');
    const { stdout } = await tavermoss([
      'admin', 'bootstrap-owner', '-email', kOwner.email, '-username', kOwner.username,
      '-display-name', kOwner.displayName, '-output-file', linkFile,
    ]);
    const created = /organization_id=(\S+) user_id=(\S+)/.exec(stdout);
    assert.ok(created, `admin bootstrap-owner answered no identifiers: ${stdout}`);
    this.homeOrganizationID = created[1];
    this.env.TAVERMOSS_HOME_ORGANIZATION_ID = this.homeOrganizationID;
    this.owner = { ...kOwner, userID: created[2], enrollmentLink: (await readFile(linkFile, 'utf8')).trim() };

    this.server = new Child('the server', binary, [], { env: this.env });
    this.upstream = await this.server.waitFor(
        (out) => /"msg":"server started".*?"listen":"([^"]+)"/.exec(out)?.[1], 'start', 60_000);
    return this.upstream;
  }

  // Stops the server, which must end cleanly, and starts it again over the same files on the
  // same address, so the front and people's sessions carry on; what the server reads only at
  // start (such as stored payment credentials) is read anew.
  async restartServer() {
    const exit = await this.server.stop('SIGTERM');
    if (exit.code !== 0 || exit.signal) {
      throw new Error(`the server did not stop cleanly (${JSON.stringify(exit)}):\n${tail(this.server.output)}`);
    }
    this.server = new Child('the server', this.serverBinary, [], { env: { ...this.env, TAVERMOSS_LISTEN: this.upstream } });
    await this.server.waitFor((out) => (/"msg":"server started"/.test(out) ? true : null), 'restart', 60_000);
  }

  // The public address of a path on the site.
  url(pathAndQuery = '/') {
    return new URL(pathAndQuery, this.origin).href;
  }

  // A new person inside the running scenario: their own browser context, client address
  // and page. They are closed when the scenario ends.
  async person() {
    assert.ok(this.inScenario, 'people belong to a scenario: open them inside site.scenario');
    const person = await Person.open(this.browser, clientAddress(++this.addresses));
    this.people.push(person);
    return person;
  }

  // Moves a person to a client address of their own. Each approved change spends two
  // credential attempts of the client's address, which allows four changes at once: a
  // person who makes more moves on instead of waiting for the limiter.
  async freshAddress(person) {
    person.address = clientAddress(++this.addresses);
    await person.context.setExtraHTTPHeaders({ 'X-Forwarded-For': person.address });
  }

  // ---- seeding, through the real services ----

  // Runs the seed program's commands (each an argument list) in one process; answers the
  // record each printed.
  async seed(...commands) {
    const { stdout } = await run(this.seedProgram, commands.flat(), { env: this.env });
    return stdout.trimEnd().split('\n').map((line) => JSON.parse(line));
  }

  // People registered with a password and, unless membership is false, active members of
  // the home organization holding role (none when empty), all in one run of the seed
  // program. Answers, for each, { userID, username, email, displayName, recoveryCodes,
  // password }.
  async seedMembers(members) {
    const commands = members.map(({ username, password, email = `${username}@example.test`,
                                    displayName = `Member ${username}`, role = '', membership = true }) => [
      'member', '-username', username, '-email', email, '-display-name', displayName, '-password', password,
      ...(role ? ['-role', role] : []), ...(membership ? [] : ['-no-membership']),
    ]);
    const records = await this.seed(...commands);
    return records.map((r, i) => ({
      userID: r.user_id, username: r.username, email: r.email, displayName: r.display_name,
      recoveryCodes: r.recovery_codes, password: members[i].password,
    }));
  }

  async seedMember(member) {
    return (await this.seedMembers([member]))[0];
  }

  // An owner of the home organization issues an assisted-recovery grant for the member
  // (as seedMembers answers it), which wipes the member's credentials. Answers
  // { userID, token, link }.
  async seedAssistedRecovery(member, { reason } = {}) {
    const args = ['assisted-recovery', '-member', member.userID];
    if (reason !== undefined) args.push('-reason', reason);
    const [grant] = await this.seed(args);
    return { userID: grant.user_id, token: grant.token, link: grant.link };
  }

  // Makes a person who registered on the site an active member of the home organization,
  // holding role when given. Answers { userID }.
  async seedJoin({ identifier, password, role = '' }) {
    const [joined] = await this.seed(['join', '-identifier', identifier, '-password', password,
      ...(role ? ['-role', role] : [])]);
    return { userID: joined.user_id };
  }

  // An active product with one fixed one-time price of amount minor units, and onHand units
  // of finite stock when given. Answers { productID, priceID }.
  async seedProduct({ slug, name, amount, currency, kind = 'support', onHand }) {
    const [product] = await this.seed(['product', '-slug', slug, '-name', name, '-amount', String(amount),
      '-currency', currency, '-kind', kind, ...(onHand === undefined ? [] : ['-on-hand', String(onHand)])]);
    return { productID: product.product_id, priceID: product.price_id };
  }

  // { onHand, reserved } of a stock identifier (a product's or a variant's).
  async inventory(stockID) {
    const [row] = await this.seed(['inventory', '-stock', stockID]);
    return { onHand: row.on_hand, reserved: row.reserved };
  }

  // Delivers an event of Stripe's about the object to the webhook endpoint through the
  // front, signed as Stripe signs it. Answers { status, body }.
  async deliverStripeEvent(type, objectID) {
    assert.ok(this.stripe, 'Stripe events need a site with payments');
    const { payload, signature } = this.stripe.signedEvent(type, objectID);
    const target = new URL('/webhooks/stripe', this.origin);
    return new Promise((resolve, reject) => {
      const req = https.request({
        host: '127.0.0.1', port: target.port, path: target.pathname, method: 'POST', servername: 'localhost',
        rejectUnauthorized: false, timeout: 10_000,
        headers: {
          Host: target.host, 'Content-Type': 'application/json', 'Stripe-Signature': signature,
          'Content-Length': Buffer.byteLength(payload),
        },
      }, (res) => {
        let body = '';
        res.setEncoding('utf8').on('data', (d) => { body += d; });
        res.on('end', () => resolve({ status: res.statusCode, body }));
      });
      req.on('error', reject);
      req.on('timeout', () => req.destroy(new Error('the webhook endpoint did not answer')));
      req.end(payload);
    });
  }

  // Whether the password signs the account in, as the password service decides.
  async passwordWorks(identifier, password) {
    return (await this.seed(['check-password', '-identifier', identifier, '-password', password]))[0].valid;
  }

  // The distinct actions of the home organization's access audit log, oldest first.
  async auditActions() {
    return (await this.seed(['audit-actions']))[0].actions;
  }

  // ---- scenarios ----

  // A test of node:test whose people are closed at its end and whose pages must be free of
  // faults. When it fails, its diagnostics show what the pages logged, the requests that
  // passed the front and what the server logged meanwhile. The time limit only ends a hung
  // scenario: a scenario of 13 s alone took 82 s on a machine running three test files per
  // processor.
  scenario(name, fn, { timeout = 180_000 } = {}) {
    test(name, { timeout }, async (t) => {
      this.inScenario = true;
      const serverStart = this.server.output.length;
      const frontStart = (await this.front.accessLog()).length;
      let failure = null;
      try {
        await fn(t);
      } catch (err) {
        failure = err;
      }
      const faults = [];
      for (const person of this.people) {
        for (const f of await person.takeFaults()) faults.push(`${person.address}: ${f.kind}: ${f.text}`);
      }
      const messages = this.people.flatMap((p) => p.messages.map((m) => `${p.address} ${m}`));
      await Promise.all(this.people.splice(0).map((p) => p.close().catch(() => {})));
      this.inScenario = false;
      if (!failure && faults.length > 0) failure = new Error(`the pages reported faults:\n${faults.join('\n')}`);
      if (failure) {
        const requests = (await this.front.accessLog()).slice(frontStart).trimEnd();
        t.diagnostic(`page messages:\n${messages.join('\n') || '(none)'}`);
        t.diagnostic(`requests through the front:\n${tail(requests) || '(none)'}`);
        t.diagnostic(`server log:\n${tail(this.server.output.slice(serverStart)).trimEnd() || '(empty)'}`);
        throw failure;
      }
    });
  }

  // Stops the browser, the front and the server. The server must end cleanly: a crash or
  // a sanitizer report at exit fails the test file.
  async close() {
    await Promise.all([this.browser?.close().catch(() => {}), this.front?.stop()]);
    let serverExit = null;
    if (this.server) serverExit = await this.server.stop('SIGTERM');
    await this.stripe?.stop();
    if (this.dir) {
      if (process.env.TAVERMOSS_BROWSER_KEEP) {
        if (this.server) await writeFile(path.join(this.dir, 'server.log'), this.server.output);
        console.log(`kept ${this.dir}`);
      } else {
        await rm(this.dir, { recursive: true, force: true });
      }
      openFolders.delete(this.dir);
    }
    if (serverExit && (serverExit.code !== 0 || serverExit.signal)) {
      throw new Error(`the server did not stop cleanly (${JSON.stringify(serverExit)}):\n${tail(this.server.output)}`);
    }
  }
}

// The site of this test file, started before its first test and stopped after its last;
// options as Site's constructor takes them.
export function useSite(options = {}) {
  const site = new Site(options);
  before(() => site.start(), { timeout: 180_000 });
  after(() => site.close(), { timeout: 60_000 });
  return site;
}
