// The commerce settings page as an owner uses it in test mode: the running credentials come
// from the environment; a replacement is approved with the owner's passkey and stored
// sealed at once, while the running process keeps its credentials until it starts again,
// after which the gateway calls Stripe (here its stand-in) with the new key.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';

import { signedInOwner } from './harness/backoffice.mjs';
import { useSite } from './harness/site.mjs';
import { kWebhookSecret } from './harness/stripe.mjs';

const site = useSite({ payments: true, sealingKey: true });

// The description of a term of the page's definition lists.
async function described(page, term) {
  return (await page.locator('dt', { hasText: term }).first().locator('xpath=following-sibling::dd[1]').textContent())
    .trim();
}

site.scenario('an owner replaces the Stripe credentials with a passkey; they run after a restart', async () => {
  const { page } = await signedInOwner(site);
  await page.goto(site.url('/admin/commerce/'));
  assert.equal((await page.getByRole('heading', { level: 1 }).textContent()).trim(), 'Stripe credentials.');
  assert.equal(await described(page, 'Runtime provider'), 'configured');
  assert.equal(await described(page, 'Runtime source'), 'environment');
  assert.equal(await described(page, 'Encrypted database value'), 'not stored');
  assert.equal(await page.getByText('Last replaced').count(), 0);

  const secretKey = page.getByLabel('Stripe secret key');
  const webhookSecret = page.getByLabel('Stripe webhook signing secret');
  const replace = page.getByRole('button', { name: 'Approve and replace credentials' });

  // A live key in test mode is refused before any approval; both fields are cleared.
  await secretKey.fill(`sk_live_${'l'.repeat(24)}`);
  await webhookSecret.fill(`whsec_${'n'.repeat(24)}`);
  await replace.click();
  await page.getByRole('alert')
    .getByText('The credential replacement was not approved or saved. Re-enter both values and try again.')
    .waitFor();
  assert.equal(await secretKey.inputValue(), '');
  assert.equal(await webhookSecret.inputValue(), '');
  assert.equal(await replace.isEnabled(), true);

  // A new key; the webhook secret stays the one Stripe signs this site's events with.
  const newKey = `sk_test_${'n'.repeat(24)}`;
  await secretKey.fill(newKey);
  await webhookSecret.fill(kWebhookSecret);
  const finished = page.waitForResponse((r) => r.url() === site.url('/admin/commerce/credentials/finish'));
  await replace.click();
  assert.equal((await finished).status(), 204);
  await page.waitForLoadState('load');
  await page.locator('dt', { hasText: 'Last replaced' }).waitFor();
  assert.equal(await described(page, 'Encrypted database value'), 'stored');
  assert.equal(await page.locator('input[name="revision"]').inputValue(), '1');
  assert.equal(await described(page, 'Runtime source'), 'environment');
  assert.ok(!(await page.content()).includes(newKey), 'the page shows the stored key');

  await site.restartServer();
  await page.reload();
  assert.equal(await described(page, 'Runtime source'), 'encrypted database');
  assert.equal(await described(page, 'Encrypted database value'), 'stored');

  // An event makes the worker read the session from Stripe, now with the new key. The new
  // process's worker works only once the stopped one's lease has run out (30 seconds after its
  // last renewal, which may have come just before the restart) and at its next pass (every 5
  // seconds), so the wait allows for both and some margin.
  const delivered = await site.deliverStripeEvent('checkout.session.completed', 'cs_test_after_restart');
  assert.equal(delivered.status, 200, delivered.body);
  let seen = [];
  for (let tries = 0; tries < 100 && seen.length === 0; tries += 1) {
    seen = (await site.stripe.requests()).filter((r) => r.path === '/v1/checkout/sessions/cs_test_after_restart');
    if (seen.length === 0) await sleep(500);
  }
  assert.ok(seen.length > 0, 'the worker never asked Stripe for the session');
  assert.equal(seen[0].authorization, `Bearer ${newKey}`);

  await page.getByRole('link', { name: 'View webhook reconciliation' }).click();
  await page.waitForURL(site.url('/admin/commerce/reconciliation/'));
  // The event waits for a session Stripe does not know.
  assert.equal(await described(page, 'Received'), '1');
  assert.equal(await described(page, 'Pending'), '1');
  assert.match(await described(page, 'Oldest pending'), /^\d{4}-\d{2}-\d{2} \d{2}:\d{2} UTC$/);
  const row = page.getByRole('row', { name: /cs_test_after_restart/ });
  assert.match(await row.textContent(), /checkout\.session\.completed.*pending/);
  await page.getByRole('link', { name: 'Back to commerce settings' }).click();
  await page.waitForURL(site.url('/admin/commerce/'));
});
