// Invitations as people use them: an owner creates one with a passkey approval and passes
// the one-time link on; the invited person opens it in their own browser, keeps it in the
// tab while registering with the invited address, and accepts it; the owner revokes
// another invitation and the history shows what became of each.
import assert from 'node:assert/strict';

import { signedInOwner } from './harness/backoffice.mjs';
import { useSite } from './harness/site.mjs';

const site = useSite();

// The history card of an address.
function card(page, email) {
  return page.locator('article.feature-card', { has: page.getByRole('heading', { name: email, exact: true }) });
}

async function createInvitation(page, email, role) {
  await page.getByLabel('Email').fill(email);
  await page.getByLabel('Direct role').selectOption(role);
  await page.getByRole('button', { name: 'Approve and create' }).click();
  await page.getByRole('status')
    .getByText('Invitation created. Copy the one-time link before leaving this page.').waitFor();
  const link = page.getByRole('link', { name: /\/join\/#token=/ });
  const address = (await link.textContent()).trim();
  assert.equal(await link.getAttribute('href'), address);
  return address;
}

site.scenario('an invitee registers through the link and accepts; another invitation is revoked', async () => {
  const owner = await signedInOwner(site);
  const admin = owner.page;
  await admin.goto(site.url('/admin/invitations/'));
  assert.equal((await admin.getByRole('heading', { level: 1 }).textContent()).trim(), 'Invitations.');
  await admin.getByText('No invitations have been created yet.').waitFor();
  // The first owner may invite an Owner; the default role is customer support.
  assert.ok((await admin.getByLabel('Direct role').locator('option').allTextContents())
    .some((t) => t.startsWith('owner')));
  assert.equal(await admin.getByLabel('Direct role').inputValue(), 'customer-support');
  assert.equal(await admin.getByLabel('Expires').inputValue(), '7d');

  const link = await createInvitation(admin, 'Invitee@Example.test', 'author');
  const url = new URL(link);
  assert.equal(url.origin, site.origin);
  assert.equal(url.pathname, '/join/');
  assert.match(url.hash, /^#token=[A-Za-z0-9_-]{43}$/);

  // The invited person, in a browser of their own.
  const invitee = await site.person();
  const page = invitee.page;
  const seen = [];
  page.on('request', (request) => {
    if (new URL(request.url()).origin === site.origin) seen.push({ url: request.url(), bar: page.url() });
  });
  await page.goto(link);
  const status = page.getByRole('status');
  await status.getByText('Invitation saved in this tab. Sign in or create your account, then return here to accept it.')
    .waitFor();
  assert.equal(page.url(), site.url('/join/'));

  // A reload of the same tab still holds the invitation.
  await page.reload();
  await status.getByText('Invitation saved in this tab.', { exact: false }).waitFor();

  // Another tab without the link knows nothing of it.
  const other = await invitee.context.newPage();
  await other.goto(site.url('/join/'));
  await other.getByRole('alert')
    .getByText('This invitation link is missing, invalid, or no longer available. Ask the inviter for a new link.')
    .waitFor();
  await other.close();

  await page.getByRole('link', { name: 'Create account' }).click();
  await page.waitForURL(site.url('/register/?next=/join/'));
  await page.getByLabel('Email').fill('invitee@example.test');
  await page.getByLabel('Username').fill('invitee');
  await page.getByLabel('Display name').fill('Ivy Invitee');
  await page.getByLabel('Password').fill('invitee password 12');
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.getByRole('heading', { name: 'Save these recovery codes now' }).waitFor();
  await page.getByRole('link', { name: 'Continue to invitation' }).click();
  await page.waitForURL(site.url('/join/'));
  await page.getByText('invitee@example.test').waitFor();
  await page.getByRole('button', { name: 'Accept invitation' }).click();
  await status.getByText('Invitation accepted. Your reviewed home-organization access is now active.').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Accept invitation' }).isVisible(), false);
  await page.getByRole('link', { name: 'Continue to your account' }).click();
  await page.waitForURL(site.url('/account/'));
  // The new member may use the back office.
  await page.getByRole('link', { name: 'Administration' }).waitFor();

  // No page sent anything while the secret was still in the address bar.
  const accepts = seen.filter((s) => s.url.endsWith('/join/accept'));
  assert.equal(accepts.length, 1);
  assert.ok(!accepts[0].bar.includes('#'), accepts[0].bar);
  assert.ok(!seen.some((s) => s.url.includes('token=')), 'the secret left the browser in an address');

  // The owner's history shows the accepted invitation; a second one is revoked.
  await admin.reload();
  await card(admin, 'invitee@example.test').getByText('Accepted', { exact: true }).waitFor();
  assert.equal(await card(admin, 'invitee@example.test').getByRole('button').count(), 0);

  await createInvitation(admin, 'second@example.test', 'publisher');
  await admin.reload();
  const second = card(admin, 'second@example.test');
  await second.getByText('Pending', { exact: true }).waitFor();
  admin.once('dialog', (dialog) => {
    assert.equal(dialog.message(), 'Revoke this invitation? Its secret will stop working immediately.');
    dialog.accept();
  });
  await second.getByRole('button', { name: 'Approve revocation' }).click();
  await card(admin, 'second@example.test').getByText('Revoked', { exact: true }).waitFor();
  assert.equal(await card(admin, 'second@example.test').getByRole('button').count(), 0);
  assert.match(await card(admin, 'second@example.test').textContent(), /Direct role: publisher\./);
});
