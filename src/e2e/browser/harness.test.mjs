// What every browser scenario relies on: the fault watch, the people's own passkey devices
// and client addresses, the bootstrapped owner and the seed program.
import assert from 'node:assert/strict';

import { useSite } from './harness/site.mjs';

const site = useSite();

// A page of our making at a path of the site, so it is judged like the site's own pages.
async function serve(person, pathname, { body, type = 'text/html; charset=utf-8', headers = {} }) {
  await person.context.route(site.url(pathname), (route) =>
    route.fulfill({ status: 200, headers: { 'Content-Type': type, ...headers }, body }));
}

site.scenario('the fault watch catches what Chrome reports and nothing else', async () => {
  const script = 'document.title = "ran";';
  const cases = [
    { name: 'inline script under a policy', csp: "script-src 'none'", html: `<script>${script}</script>`,
      want: ['content security policy'] },
    { name: 'inline style under a policy', csp: "style-src 'self'", html: '<p style="color: red">styled</p>',
      want: ['content security policy'] },
    { name: 'script whose digest does not match', csp: "script-src 'self'",
      html: `<script src="/fault-check/a.js" integrity="sha384-${'A'.repeat(64)}"></script>`,
      want: ['integrity'] },
    { name: 'uncaught exception', html: '<script>throw new Error("boom")</script>', want: ['uncaught script error'] },
    { name: 'unhandled rejection', html: '<script>Promise.reject(new Error("nope"))</script>',
      want: ['uncaught script error'] },
    { name: 'a page logging its own error', html: '<script>console.error("could not save")</script>', want: [] },
  ];
  const person = await site.person();
  await serve(person, '/fault-check/a.js', { body: script, type: 'text/javascript' });
  for (const [i, c] of cases.entries()) {
    const headers = c.csp ? { 'Content-Security-Policy': c.csp } : {};
    await serve(person, `/fault-check/${i}`, { body: `<!doctype html><title>t</title>${c.html}`, headers });
    await person.page.goto(site.url(`/fault-check/${i}`));
    const faults = await person.takeFaults();
    assert.deepEqual(faults.map((f) => f.kind), c.want, `${c.name}: ${JSON.stringify(faults)}`);
  }
});

site.scenario('each person has a passkey device of their own', async () => {
  const alice = await site.person();
  const bob = await site.person();
  const aliceDevice = await alice.passkeyDevice();
  const bobDevice = await bob.passkeyDevice();
  await alice.page.goto(site.url('/'));
  await bob.page.goto(site.url('/'));
  // Headless Chromium has no platform authenticator of its own: the device makes one.
  assert.equal(await alice.page.evaluate(() => PublicKeyCredential.isUserVerifyingPlatformAuthenticatorAvailable()),
               true);

  const created = await alice.page.evaluate(async () => {
    const credential = await navigator.credentials.create({ publicKey: {
      rp: { name: 'Ferrolin', id: 'localhost' },
      user: { id: new Uint8Array([1, 2, 3, 4]), name: 'alice', displayName: 'Alice' },
      challenge: crypto.getRandomValues(new Uint8Array(32)),
      pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
      authenticatorSelection: { residentKey: 'required', userVerification: 'required' },
    } });
    return credential.id;
  });
  const aliceCredentials = await aliceDevice.credentials();
  assert.equal(aliceCredentials.length, 1);
  assert.equal(aliceCredentials[0].rpId, 'localhost');
  assert.equal(aliceCredentials[0].isResidentCredential, true);
  assert.equal(Buffer.from(aliceCredentials[0].credentialId, 'base64').toString('base64url'), created);
  assert.deepEqual(await bobDevice.credentials(), []);
});

site.scenario('each person reaches the server under a client address of their own', async () => {
  const people = [await site.person(), await site.person()];
  assert.notEqual(people[0].address, people[1].address);
  for (const [i, person] of people.entries()) {
    await person.page.goto(site.url(`/news/?person=${i}`));
  }
  // The front passes the person's address first and its own peer, which the server trusts
  // as a proxy, last.
  const log = await site.front.accessLog();
  for (const [i, person] of people.entries()) {
    const line = log.split('\n').find((l) => l.startsWith(`GET /news/?person=${i} `));
    assert.ok(line, `no request of person ${i} in the front's log:\n${log}`);
    assert.match(line, new RegExp(` 200 "${person.address.replaceAll('.', '\\.')}, 127\\.0\\.0\\.1"$`));
  }
});

site.scenario('the site starts with a bootstrapped owner and their enrollment link', async () => {
  assert.match(site.owner.enrollmentLink,
               new RegExp(`^${site.origin.replaceAll('.', '\\.')}/account/passkeys/enroll/#token=[A-Za-z0-9_-]{32,}$`));
  assert.ok(site.homeOrganizationID);
  assert.ok(site.owner.userID);
});

site.scenario('the seed program adds members and an owner-issued assisted-recovery grant', async () => {
  const [author, member, outsider] = await site.seedMembers([
    { username: 'alice', password: 'alice password 1', role: 'author' },
    { username: 'bob', password: 'bob password 12', role: 'owner' },
    { username: 'carol', password: 'carol password 1', membership: false },
  ]);
  assert.equal(author.email, 'alice@example.test');
  assert.equal(author.recoveryCodes.length, 10);
  assert.notEqual(author.userID, member.userID);
  assert.equal(await site.passwordWorks('alice', 'alice password 1'), true);

  const grant = await site.seedAssistedRecovery(author);
  assert.equal(grant.userID, author.userID);
  assert.equal(grant.link, `${site.origin}/recover/assisted/#token=${grant.token}`);
  // Issuing the grant takes every credential away until the member completes recovery.
  assert.equal(await site.passwordWorks('alice', 'alice password 1'), false);
  assert.equal(await site.passwordWorks('bob', 'bob password 12'), true);

  // The owner's authority reaches members of the home organization only.
  await assert.rejects(site.seedAssistedRecovery(outsider), /assisted recovery is not authorized/);
});
