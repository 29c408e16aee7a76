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
// violation, a failed integrity check or an uncaught script error, and its failure message
// carries what the server logged and what the pages logged meanwhile.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { chmod, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { Person, clientAddress, launchChromium } from './browser.mjs';
import { Front, makeCertificate } from './front.mjs';
import { Child, freePort, requireModule, requireProgram, run } from './processes.mjs';

// The first owner that every site starts with; the enrollment link that admin
// bootstrap-owner wrote for them is site.owner.enrollmentLink.
const kOwner = { username: 'owner', email: 'owner@example.test', displayName: 'Site Owner' };

// How much of the server's log a failure message carries.
const kLogTail = 16_000;

function tail(text) {
  return text.length > kLogTail ? `…${text.slice(-kLogTail)}` : text;
}

export class Site {
  constructor() {
    this.dir = null;
    this.server = null;
    this.front = null;
    this.browser = null;
    this.people = [];
    this.addresses = 0;
  }

  // Everything is checked before anything starts, so a missing tool is the first and only
  // complaint.
  async start() {
    const tools = {
      server: await requireProgram({ what: 'the built server', env: 'TAVERMOSS_BINARY' }),
      seed: await requireProgram({ what: 'the seed program', env: 'TAVERMOSS_BROWSER_SEED' }),
      chromium: await requireProgram({ name: 'chromium', what: 'Chromium', installedBy: 'chromium' }),
      nginx: await requireProgram({ name: 'nginx', what: 'nginx', installedBy: 'nginx-light' }),
      openssl: await requireProgram({ name: 'openssl', what: 'the openssl command', installedBy: 'openssl' }),
    };
    const playwright = await requireModule('playwright-core');
    this.seedProgram = tools.seed;
    try {
      await this.startStack(tools, playwright);
    } catch (err) {
      await this.close().catch(() => {});
      throw err;
    }
  }

  async startStack(tools, playwright) {
    this.dir = await mkdtemp(path.join(os.tmpdir(), 'tavermoss-browser-'));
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

    const tavermoss = (args) => run(tools.server, args, { env: this.env });
    await tavermoss(['admin', 'migrate']);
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

    this.server = new Child('the server', tools.server, [], { env: this.env });
    const upstream = await this.server.waitFor(
        (out) => /"msg":"server started".*?"listen":"([^"]+)"/.exec(out)?.[1], 'start', 60_000);

    const { cert, key } = await makeCertificate(tools.openssl, path.join(this.dir, 'tls'));
    this.front = await Front.start({ nginx: tools.nginx, dir: path.join(this.dir, 'front'), port, upstream, cert, key });
    this.browser = await launchChromium(playwright, tools.chromium);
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

  // ---- seeding, through the real services ----

  async seed(args) {
    const { stdout } = await run(this.seedProgram, args, { env: this.env });
    return JSON.parse(stdout);
  }

  // A person registered with a password and, unless membership is false, an active member
  // of the home organization holding role (none when empty). Answers the seed program's
  // record (user_id, username, email, display_name, recovery_codes) and the password.
  async seedMember({ username, password, email = `${username}@example.test`, displayName = `Member ${username}`,
                     role = '', membership = true }) {
    const args = ['member', '-username', username, '-email', email, '-display-name', displayName,
                  '-password', password];
    if (role) args.push('-role', role);
    if (!membership) args.push('-no-membership');
    return { ...(await this.seed(args)), password };
  }

  // The home organization's owner issues an assisted-recovery grant for the member, which
  // wipes the member's credentials. Answers { user_id, token, link }.
  seedAssistedRecovery(member, { reason } = {}) {
    const args = ['assisted-recovery', '-member', member.user_id];
    if (reason !== undefined) args.push('-reason', reason);
    return this.seed(args);
  }

  // Whether the password signs the account in, as the password service decides.
  async passwordWorks(identifier, password) {
    return (await this.seed(['check-password', '-identifier', identifier, '-password', password])).valid;
  }

  // ---- scenarios ----

  // A test of node:test whose people are closed at its end and whose pages must be free of
  // faults.
  scenario(name, fn, { timeout = 60_000 } = {}) {
    test(name, { timeout }, async (t) => {
      this.inScenario = true;
      const logStart = this.server?.output.length ?? 0;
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
        const log = this.server ? tail(this.server.output.slice(logStart)) : '';
        failure.message += `\n--- page messages ---\n${messages.join('\n') || '(none)'}` +
                           `\n--- server log ---\n${log || '(empty)'}`;
        throw failure;
      }
    });
  }

  // Stops the browser, the front and the server. The server must end cleanly: a crash or
  // a sanitizer report at exit fails the test file.
  async close() {
    await this.browser?.close().catch(() => {});
    await this.front?.stop();
    let serverExit = null;
    if (this.server) serverExit = await this.server.stop('SIGTERM');
    if (this.dir) {
      if (process.env.TAVERMOSS_BROWSER_KEEP) {
        if (this.server) await writeFile(path.join(this.dir, 'server.log'), this.server.output);
        console.log(`kept ${this.dir}`);
      } else {
        await rm(this.dir, { recursive: true, force: true });
      }
    }
    if (serverExit && (serverExit.code !== 0 || serverExit.signal)) {
      throw new Error(`the server did not stop cleanly (${JSON.stringify(serverExit)}):\n${tail(this.server.output)}`);
    }
  }
}

// The site of this test file, started before its first test and stopped after its last.
export function useSite() {
  const site = new Site();
  before(() => site.start(), { timeout: 180_000 });
  after(() => site.close(), { timeout: 60_000 });
  return site;
}
