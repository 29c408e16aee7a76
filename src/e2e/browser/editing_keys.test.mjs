// The editing-keys page as a member of staff uses it: choosing capabilities, creating a key
// with one passkey approval on their own device, saving the token shown once, and revoking
// the key, with the page's script under the site's content security policy.
import assert from 'node:assert/strict';

import { signedInOwner } from './harness/backoffice.mjs';
import { useSite } from './harness/site.mjs';

const site = useSite();

site.scenario('an owner creates a key with a passkey, saves its token once and revokes it', async () => {
  const { page } = await signedInOwner(site);
  await page.goto(site.url('/admin/api-keys/'));
  assert.equal((await page.getByRole('heading', { level: 1 }).textContent()).trim(), 'Automation API keys');
  const status = page.getByRole('status');

  await page.getByRole('button', { name: 'Select all available' }).click();
  await status.getByText('All 10 currently available capabilities selected.').waitFor();
  await page.getByRole('button', { name: 'Clear selection' }).click();
  await status.getByText('Capability selection cleared.').waitFor();

  await page.getByLabel('Label').fill('Release notes bot');
  await page.getByRole('button', { name: 'Create key with passkey' }).click();
  await page.getByRole('alert').getByText('Select at least one capability.').waitFor();

  await page.getByLabel('content:read').check();
  await page.getByLabel('content:write').check();
  await page.getByLabel('Lifetime').selectOption({ label: '1 day' });
  await page.getByRole('button', { name: 'Create key with passkey' }).click();
  await page.getByRole('heading', { name: 'Save this key now' }).waitFor();
  await status.getByText('Key created. Save it privately, then hide it.').waitFor();
  const tokenArea = page.getByRole('textbox', { name: 'API key' });
  const token = await tokenArea.inputValue();
  assert.match(token, /^fr_edit_[A-Za-z0-9_-]{43}$/);
  // The form is gone while the token shows, and the token is selected for copying.
  assert.equal(await page.getByRole('button', { name: 'Create key with passkey' }).isVisible(), false);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-key-token')), '');

  await page.getByRole('button', { name: 'I saved it — hide key' }).click();
  await page.getByRole('button', { name: 'Create key with passkey' }).waitFor();
  assert.equal(await page.getByRole('heading', { name: 'Save this key now' }).isVisible(), false);
  // The reloaded page holds an empty, hidden token area.
  assert.equal(await page.locator('#key-token').isVisible(), false);
  assert.equal(await page.locator('#key-token').inputValue(), '');
  assert.ok(!(await page.content()).includes(token), 'the token is shown again after dismissal');
  const card = page.locator('.key-card', { hasText: 'Release notes bot' });
  await card.getByText('active').waitFor();
  assert.match(await card.textContent(), /content:read, content:write/);

  await card.getByRole('button', { name: 'Revoke key' }).click();
  const revoked = page.locator('.key-card', { hasText: 'Release notes bot' });
  await revoked.getByText('revoked').waitFor();
  assert.equal(await revoked.getByRole('button', { name: 'Revoke key' }).count(), 0);
});

site.scenario('a member is offered only the scopes their role may delegate', async () => {
  const member = await site.seedMember({ username: 'gwen', password: 'gwen password 12', role: 'customer-support' });
  const { page } = await site.person();
  await page.goto(site.url('/login/'));
  await page.getByLabel('Email').fill(member.email);
  await page.getByLabel('Password').fill(member.password);
  await page.getByRole('button', { name: 'Sign in with password' }).click();
  await page.waitForURL(site.url('/account/'));
  await page.goto(site.url('/admin/api-keys/'));
  // Support staff may read orders, so that one scope is offered.
  assert.deepEqual(await page.getByRole('checkbox').evaluateAll((boxes) => boxes.map((b) => b.value)),
                   ['orders:read']);
});
