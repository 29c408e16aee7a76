// The access management page as staff use it: the first owner approves each change with
// the passkey from the bootstrap link (a direct role, the membership lifecycle, assisted
// recovery that the member then completes on their own device), and a site administrator
// who holds no Owner role sees owners protected. Every change reloads into the audited
// state.
import assert from 'node:assert/strict';

import { signedInOwner } from './harness/backoffice.mjs';
import { useSite } from './harness/site.mjs';

const site = useSite();

async function signInWithPassword(page, identifier, password) {
  await page.goto(site.url('/login/'));
  await page.getByLabel('Email').fill(identifier);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in with password' }).click();
  await page.waitForURL(site.url('/account/'));
}

// A member's card on the access page, found by their e-mail address.
function card(page, member) {
  return page.locator('article.access-member-card', { hasText: member.email });
}

site.scenario('an owner changes roles and memberships and issues recovery that the member completes', async () => {
  const [ivy, jude, kira] = await site.seedMembers([
    { username: 'ivy', password: 'ivy password 1234', role: 'author' },
    { username: 'jude', password: 'jude password 123' },
    { username: 'kira', password: 'kira password 123', role: 'publisher' },
  ]);
  const owner = await signedInOwner(site);
  const { page } = owner;
  await site.freshAddress(owner);
  await page.goto(site.url('/admin/'));
  await page.getByRole('link', { name: 'Manage access' }).click();
  await page.waitForURL(site.url('/admin/access/'));
  assert.equal((await page.getByRole('heading', { level: 1 }).textContent()).trim(), 'Access management.');

  // A direct role.
  await card(page, ivy).getByText('current direct role: author.').waitFor();
  await card(page, ivy).getByLabel('Direct role').selectOption('publisher');
  await card(page, ivy).getByRole('button', { name: 'Approve role change' }).click();
  await card(page, ivy).getByText('current direct role: publisher.').waitFor();

  // Suspend, reactivate and remove a membership; removal asks first.
  await card(page, jude).getByRole('button', { name: 'Suspend membership' }).click();
  await card(page, jude).getByText('Suspended member').waitFor();
  assert.equal(await card(page, jude).getByRole('button', { name: 'Role change unavailable' }).isDisabled(), true);
  await card(page, jude).getByRole('button', { name: 'Reactivate membership' }).click();
  await card(page, jude).getByText('Active member').waitFor();
  const asked = [];
  page.once('dialog', (dialog) => {
    asked.push(dialog.message());
    dialog.accept();
  });
  await card(page, jude).getByRole('button', { name: 'Remove membership' }).click();
  await card(page, jude).waitFor({ state: 'detached' });
  assert.match(asked[0], /^Remove this member from the home organization\?/);

  // Assisted recovery: the link is shown once, on this page only.
  await site.freshAddress(owner);
  await owner.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: site.origin });
  await card(page, kira).getByLabel('Human-review reason').fill('Identity confirmed on a video call');
  page.once('dialog', (dialog) => dialog.accept());
  await card(page, kira).getByRole('button', { name: 'Issue recovery enrollment' }).click();
  await page.getByRole('heading', { name: 'Recovery enrollment created' }).waitFor();
  await page.getByRole('status').getByText('Recovery enrollment created. Copy it now; it will not be displayed again.')
    .waitFor();
  const link = page.locator('[data-access-recovery-link]');
  const address = await link.getAttribute('href');
  assert.equal(await link.textContent(), address);
  assert.match(address, new RegExp(`^${site.origin}/recover/assisted/#token=[A-Za-z0-9_-]{32,128}$`));
  assert.equal(await card(page, kira).getByRole('button', { name: 'Issue recovery enrollment' }).isDisabled(), true);
  await page.getByRole('button', { name: 'Copy recovery link' }).click();
  await page.getByRole('status').getByText('Recovery link copied. Give it only to the reviewed member.').waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);

  // The member, in a browser of their own, sets a new password and passkey and signs in.
  const member = await site.person();
  await member.passkeyDevice();
  await member.page.goto(address);
  await member.page.getByLabel('New password', { exact: true }).fill('kira new password 1');
  await member.page.getByLabel('Confirm new password').fill('kira new password 1');
  await member.page.getByRole('button', { name: 'Replace credentials' }).click();
  await member.page.getByText('Reviewed recovery complete. Save every replacement code before returning to sign in.')
    .waitFor();
  await member.page.getByRole('link', { name: 'Return to sign in' }).click();
  await member.page.waitForURL(site.url('/login/'));
  await signInWithPassword(member.page, kira.email, 'kira new password 1');
  assert.equal(await site.passwordWorks(kira.email, 'kira password 123'), false);

  const actions = await site.auditActions();
  for (const action of ['access.role.replace', 'membership.suspended', 'membership.active', 'membership.remove',
    'access.account-recovery.issue', 'access.account-recovery.complete']) {
    assert.ok(actions.includes(action), `the access audit log lacks ${action}: ${actions.join(', ')}`);
  }
});

site.scenario('a site administrator sees owners protected and a refused approval says so', async () => {
  const admin = await site.seedMember({ username: 'lena', password: 'lena password 123', role: 'site-admin' });
  const author = await site.seedMember({ username: 'milo', password: 'milo password 123', role: 'author' });
  const { page } = await site.person();
  await signInWithPassword(page, admin.email, admin.password);
  await page.goto(site.url('/admin/access/'));

  const ownerCard = page.locator('article.access-member-card', { hasText: site.owner.email });
  await ownerCard.getByText('Owner protected.').waitFor();
  assert.equal(await ownerCard.locator('form').count(), 0);
  assert.deepEqual(await card(page, author).getByLabel('Direct role').locator('option')
    .evaluateAll((options) => options.map((o) => o.value)),
  ['site-admin', 'author', 'publisher', 'store-manager', 'fulfillment', 'customer-support']);
  assert.equal(await page.locator('form[data-access-kind="recovery"]').count(), 0);

  // Without a passkey of their own the approval cannot begin: the form says so and stays usable.
  await card(page, author).getByLabel('Direct role').selectOption('fulfillment');
  await card(page, author).getByRole('button', { name: 'Approve role change' }).click();
  await page.getByRole('alert')
    .getByText('The role change was not approved. The member or role may have changed; reload and try again.').waitFor();
  assert.equal(await card(page, author).getByRole('button', { name: 'Approve role change' }).isDisabled(), false);
  await page.reload();
  await card(page, author).getByText('current direct role: author.').waitFor();
});

site.scenario('a browser without passkeys is told so and offers no change', async () => {
  const admin = await site.seedMember({ username: 'nora', password: 'nora password 123', role: 'site-admin' });
  const { page } = await site.person();
  await signInWithPassword(page, admin.email, admin.password);
  await page.addInitScript(() => {
    delete window.PublicKeyCredential;
  });
  await page.goto(site.url('/admin/access/'));
  await page.getByRole('alert').getByText('This browser cannot approve access changes with a passkey.').waitFor();
  const states = await page.locator('form[data-access-command] button').evaluateAll((buttons) =>
    buttons.map((b) => b.disabled));
  assert.ok(states.length > 0);
  assert.ok(states.every(Boolean), 'a change button stayed enabled');
});
