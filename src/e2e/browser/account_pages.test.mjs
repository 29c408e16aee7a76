// The account pages as people use them: the first owner's enrollment link, registration,
// password and passkey sign-in, sign-out, adding a passkey, and both ways of recovering an
// account, each with real WebAuthn ceremonies on the person's own passkey device.
import assert from 'node:assert/strict';

import { useSite } from './harness/site.mjs';

const site = useSite();

function pathOf(page) {
  const url = new URL(page.url());
  assert.equal(url.origin, site.origin, `left the site for ${page.url()}`);
  return url.pathname;
}

async function heading(page) {
  return (await page.getByRole('heading', { level: 1 }).textContent()).trim();
}

async function signInWithPassword(page, identifier, password) {
  await page.goto(site.url('/login/'));
  await page.getByLabel('Email').fill(identifier);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in with password' }).click();
  await page.waitForURL(site.url('/account/'));
}

async function signOut(page) {
  await page.goto(site.url('/account/'));
  await page.getByRole('button', { name: 'Sign out' }).click();
  await page.waitForURL(site.url('/'));
  // The navigation offers sign-in again.
  await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('link', { name: 'Login' }).waitFor();
}

async function signInWithPasskey(page) {
  await page.goto(site.url('/login/'));
  await page.getByRole('button', { name: 'Sign in with a passkey' }).click();
  await page.waitForURL(site.url('/account/'));
  assert.equal(await heading(page), 'My account');
}

// The recovery codes the page lists, as shown.
async function shownCodes(page) {
  return (await page.locator('ol code').allTextContents()).map((c) => c.trim());
}

site.scenario('the first owner turns the enrollment link into a passkey and a session', async () => {
  const owner = await site.person();
  const device = await owner.passkeyDevice();
  const { page } = owner;
  // Whatever the page sends, the address bar no longer holds the secret by then.
  const seen = [];
  page.on('request', (request) => {
    if (new URL(request.url()).origin === site.origin) seen.push({ url: request.url(), bar: page.url() });
  });
  await page.goto(site.owner.enrollmentLink);
  assert.equal(await heading(page), 'Enroll your owner passkey');
  assert.equal(page.url(), site.url('/account/passkeys/enroll/'));
  await page.getByRole('button', { name: 'Create passkey and sign in' }).click();
  await page.waitForURL(site.url('/admin/'));
  const calls = seen.filter((s) => s.url.includes('/account/passkeys/enroll/'));
  assert.ok(calls.some((s) => s.url.endsWith('/begin')) && calls.some((s) => s.url.endsWith('/finish')));
  for (const s of calls.filter((c) => !c.url.endsWith('/enroll/'))) assert.ok(!s.bar.includes('#'), s.bar);
  assert.equal((await device.credentials()).length, 1);

  await page.goto(site.url('/account/'));
  assert.equal(await heading(page), 'My account');
  assert.match(await page.getByRole('main').textContent(), /owner@example\.test/);
  // The owner may use the back office.
  await page.getByRole('link', { name: 'Administration' }).waitFor();

  // The link works once.
  const again = await site.person();
  await again.passkeyDevice();
  await again.page.goto(site.owner.enrollmentLink);
  await again.page.getByRole('button', { name: 'Create passkey and sign in' }).click();
  await again.page.getByText('The one-time enrollment could not be completed. Ask the local operator for a recovery link.')
    .waitFor();
  assert.equal(pathOf(again.page), '/account/passkeys/enroll/');

  // Without a secret the page sends nothing.
  const bare = await site.person();
  const requests = [];
  bare.page.on('request', (r) => requests.push(r.url()));
  await bare.page.goto(site.url('/account/passkeys/enroll/'));
  await bare.page.getByText('This enrollment link is missing or invalid. Ask the local operator for a new link.').waitFor();
  assert.equal(await bare.page.getByRole('button', { name: 'Create passkey and sign in' }).isVisible(), false);
  assert.ok(!requests.some((u) => u.includes('/begin')), requests.join('\n'));
});

site.scenario('a visitor registers, saves the codes, signs out and signs in with the password', async () => {
  const { page } = await site.person();
  await page.goto(site.url('/'));
  await page.getByRole('navigation', { name: 'Primary navigation' }).getByRole('link', { name: 'Register' }).click();
  await page.waitForURL(site.url('/register/'));
  assert.equal(await heading(page), 'Create your account');
  await page.getByLabel('Email').fill('dana@example.test');
  await page.getByLabel('Username').fill('dana');
  await page.getByLabel('Display name').fill('Dana Reyes');
  await page.getByLabel('Password').fill('dana password 12');
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.getByRole('heading', { name: 'Save these recovery codes now' }).waitFor();
  assert.equal(await heading(page), 'Account created');
  assert.equal((await shownCodes(page)).length, 10);

  await page.getByRole('link', { name: 'Continue to your account' }).click();
  await page.waitForURL(site.url('/account/'));
  assert.match(await page.getByRole('main').textContent(), /Dana Reyes/);
  // No back office for a new account.
  assert.equal(await page.getByRole('link', { name: 'Administration' }).count(), 0);

  await signOut(page);
  await page.goto(site.url('/account/'));
  await page.waitForURL(site.url('/login/'));

  await page.getByLabel('Email').fill('dana@example.test');
  await page.getByLabel('Password').fill('not the password');
  await page.getByRole('button', { name: 'Sign in with password' }).click();
  await page.getByText('The email or password was not accepted.').waitFor();
  assert.equal(await page.getByLabel('Email').inputValue(), 'dana@example.test');

  await signInWithPassword(page, 'dana@example.test', 'dana password 12');
  assert.equal(await heading(page), 'My account');
});

site.scenario('a member adds a passkey and signs in with it', async () => {
  const member = await site.seedMember({ username: 'erin', password: 'erin password 12' });
  const person = await site.person();
  const device = await person.passkeyDevice();
  const { page } = person;
  await signInWithPassword(page, member.email, member.password);
  await page.getByRole('link', { name: 'Security and passkeys' }).click();
  await page.waitForURL(site.url('/account/security/'));
  await page.getByText('No passkey is enrolled').waitFor();
  await page.getByLabel('Passkey label').fill('Erin laptop');
  await page.getByRole('button', { name: 'Add a passkey' }).click();
  // The page reloads with the new passkey listed.
  await page.locator('.passkey-list li', { hasText: 'Erin laptop' }).waitFor();
  assert.doesNotMatch(await page.locator('.passkey-list').textContent(), /last used/);
  assert.equal((await device.credentials()).length, 1);

  await signOut(page);
  await signInWithPasskey(page);
  assert.match(await page.getByRole('main').textContent(), /erin@example\.test/);
});

site.scenario('a member recovers with the password and a recovery code', async () => {
  const member = await site.seedMember({ username: 'finn', password: 'finn password 12' });
  const person = await site.person();
  const device = await person.passkeyDevice();
  const { page } = person;
  const [code] = member.recoveryCodes;

  await page.goto(site.url('/login/'));
  await page.getByRole('link', { name: 'Use your password and a recovery code' }).click();
  await page.waitForURL(site.url('/recover/'));
  await page.getByLabel('Email').fill(member.email);
  await page.getByLabel('Password').fill(member.password);
  await page.getByLabel('Recovery code').fill(code);
  await page.getByRole('button', { name: 'Continue account recovery' }).click();
  await page.waitForURL(site.url('/recover/passkey/'));
  assert.equal(await heading(page), 'Replace your passkey');

  await page.getByRole('button', { name: 'Create replacement passkey' }).click();
  await page.getByText('Recovery complete. Save every replacement code before returning to sign in.').waitFor();
  const codes = await shownCodes(page);
  assert.equal(codes.length, 10);
  assert.ok(!codes.includes(code));
  assert.equal((await device.credentials()).length, 1);

  // The spent code is refused.
  await page.goto(site.url('/recover/'));
  await page.getByLabel('Email').fill(member.email);
  await page.getByLabel('Password').fill(member.password);
  await page.getByLabel('Recovery code').fill(code);
  await page.getByRole('button', { name: 'Continue account recovery' }).click();
  await page.getByText('The email, password, or recovery code was not accepted.').waitFor();
  assert.equal(pathOf(page), '/recover/');

  await signInWithPasskey(page);
  assert.match(await page.getByRole('main').textContent(), /finn@example\.test/);
});

site.scenario('a member completes the recovery an owner authorized', async () => {
  const member = await site.seedMember({ username: 'gale', password: 'gale password 12' });
  const grant = await site.seedAssistedRecovery(member);
  const person = await site.person();
  await person.passkeyDevice();
  const { page } = person;
  const sent = [];
  page.on('request', (r) => { if (r.method() === 'POST') sent.push(r.url()); });

  await page.goto(grant.link);
  assert.equal(pathOf(page), '/recover/assisted/');
  assert.equal(new URL(page.url()).hash, '');
  await page.getByLabel('New password', { exact: true }).fill('gale new password 1');
  await page.getByLabel('Confirm new password').fill('gale new password 2');
  await page.getByRole('button', { name: 'Replace credentials' }).click();
  await page.getByText('The new passwords do not match.').waitFor();
  assert.deepEqual(sent, []);

  await page.getByLabel('Confirm new password').fill('gale new password 1');
  await page.getByRole('button', { name: 'Replace credentials' }).click();
  await page.getByText('Reviewed recovery complete. Save every replacement code before returning to sign in.').waitFor();
  assert.equal((await shownCodes(page)).length, 10);

  await page.getByRole('link', { name: 'Return to sign in' }).click();
  await page.waitForURL(site.url('/login/'));
  await signInWithPassword(page, member.email, 'gale new password 1');
  assert.match(await page.getByRole('main').textContent(), /gale@example\.test/);
});
