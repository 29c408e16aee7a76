// The order pages as staff use them: a paid order of a physical product is packed, fulfilled
// with its tracking and refunded, each action approved by the person's own passkey through
// the page's script, and the page then reads the order as stored.
import assert from 'node:assert/strict';

import { PasskeyDevice } from './harness/browser.mjs';
import {
  approveFulfillment, approveFullRefund, approvePacking, orderSection, signedInOwner,
} from './harness/backoffice.mjs';
import { useSite } from './harness/site.mjs';

// Test payments with credentials, so the refund form is offered. The gateway points at an
// address where nothing listens: the worker keeps the requested refund for a later pass.
const site = useSite({
  env: {
    TAVERMOSS_STRIPE_MODE: 'test',
    TAVERMOSS_STRIPE_SECRET_KEY: 'sk_test_browser_0123456789abcdefgh',
    TAVERMOSS_STRIPE_WEBHOOK_SECRET: 'whsec_browser_0123456789abcdefgh',
    TAVERMOSS_TEST_STRIPE_API_BASE: 'https://127.0.0.1:9',
  },
});

site.scenario('staff pack, fulfil and refund a paid order, each approved with a passkey', async () => {
  await site.seed(['paid-order', '-id', 'order_browser_0001']);
  const owner = await signedInOwner(site);
  const { page } = owner;

  await page.goto(site.url('/admin/orders/'));
  const card = page.locator('article', { hasText: 'Order order_browser_0001' });
  assert.match(await card.textContent(), /Paid · physical fulfillment/);
  await card.getByRole('link', { name: 'Review order' }).click();
  await page.waitForURL(site.url('/admin/orders/order_browser_0001/'));
  const intro = page.locator('.intro');
  assert.match(await intro.textContent(), /^Paid · EUR 25\.00 · created /);

  await approvePacking(page);
  await approveFulfillment(page, { carrier: 'DHL', trackingNumber: 'JD014600006281230704' });
  await approveFullRefund(page, { reason: 'duplicate' });
  const refund = orderSection(page, 'Latest refund');
  assert.match(await refund.textContent(), /Status\s*Queued/);
  assert.match(await refund.textContent(), /Amount\s*EUR 25\.00/);
  assert.match(await refund.textContent(), /Reason\s*Duplicate/);
  // While the refund is pending nothing else may be done.
  assert.equal(await page.getByRole('heading', { name: 'Audited actions' }).count(), 0);

  // An order another tab changed meanwhile is refused, and the page asks for a reload.
  // Enrolment and the three approvals above spent the attempts of the owner's address.
  await site.freshAddress(owner);
  await site.seed(['paid-order', '-id', 'order_browser_0002']);
  await page.goto(site.url('/admin/orders/order_browser_0002/'));
  // Another tab, holding a copy of the same passkey, packs the order first.
  const other = await page.context().newPage();
  const otherDevice = await PasskeyDevice.attach(page.context(), other);
  for (const credential of await owner.device.credentials()) {
    await otherDevice.cdp.send('WebAuthn.addCredential', { authenticatorId: otherDevice.id, credential });
  }
  await other.goto(site.url('/admin/orders/order_browser_0002/'));
  await other.getByRole('button', { name: 'Approve packing' }).click();
  await other.locator('.intro', { hasText: 'Packing ·' }).waitFor();
  await other.close();

  await page.getByRole('button', { name: 'Approve packing' }).click();
  await page.getByRole('alert')
    .getByText('The order mutation was rejected or not approved. Reload the durable state and try again.')
    .waitFor();
  assert.equal(await page.getByRole('button', { name: 'Approve packing' }).isEnabled(), true);
});
