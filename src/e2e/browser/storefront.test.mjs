// A staff member buys through the test storefront as a person would: registers, is made a
// store manager, picks a product, reviews the order, accepts the policies and is sent to
// Stripe's hosted Checkout. Stripe's part is played by the stand-in: the test intercepts the
// hosted page, settles the session there and delivers the signed event Stripe would send;
// the server's own worker then reconciles the order, which the buyer reads on their pages.
import assert from 'node:assert/strict';

import { useSite } from './harness/site.mjs';
import {
  checkOut, checkoutSessionOf, purchase, recordValue, reviewOrder, staffBuyer, waitForOrderStatus,
} from './harness/storefront.mjs';

const site = useSite({ payments: true });

// Registrations (each an Argon2id derivation) and the worker's passes take their time.
const kPurchaseTime = { timeout: 240_000 };

const kSoldOut = 'The selected offer changed or sold out. Return to the test store and try again.';

function primaryNavigation(page) {
  return page.getByRole('navigation', { name: 'Primary navigation' });
}

site.scenario('the storefront is hidden from a person who is not staff', async () => {
  const { page } = await site.person();
  await page.goto(site.url('/register/'));
  await page.getByLabel('Email').fill('casey@example.test');
  await page.getByLabel('Username').fill('casey');
  await page.getByLabel('Display name').fill('Casey Visitor');
  await page.getByLabel('Password').fill('casey password 12');
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.getByRole('link', { name: 'Continue to your account' }).click();
  await page.waitForURL(site.url('/account/'));
  assert.equal(await primaryNavigation(page).getByRole('link', { name: 'Store', exact: true }).count(), 0);
  for (const address of ['/store/', '/store', '/store/checkout/']) {
    const answer = await page.goto(site.url(address));
    assert.equal(answer.status(), 404, address);
    assert.equal(new URL(page.url()).pathname, address);
  }
}, kPurchaseTime);

site.scenario('a staff member pays through Stripe test Checkout and reads the paid order', async () => {
  const { productID } = await site.seedProduct({
    slug: 'field-notes', name: 'Field notes', amount: 1250, currency: 'cad', onHand: 3,
  });
  const buyer = await staffBuyer(site, 'robin');
  const { page } = buyer;

  await primaryNavigation(page).getByRole('link', { name: 'Store', exact: true }).click();
  await page.waitForURL(site.url('/store/'));
  await reviewOrder(site, page, 'Field notes', 2);
  assert.match(await page.getByRole('main').textContent(), /Test total before Stripe tax or shipping: CAD 25\.00/);
  const policies = await page.locator('a[href*="/policies/"]').evaluateAll((links) => links.map((a) => a.href));
  assert.deepEqual(policies.sort(), ['privacy', 'refund', 'terms'].map((k) => site.url(`/policies/${k}/`)));

  assert.equal(await checkOut(site, page), 303);
  await page.waitForURL(/^https:\/\/checkout\.stripe\.com\//);
  const sessionID = checkoutSessionOf(page.url());
  assert.deepEqual(buyer.stripePages.map((a) => checkoutSessionOf(a)), [sessionID]);
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Stripe test Checkout');

  // The gateway opened one session for one new order, which holds the two units.
  const [opened, ...more] = await site.stripe.sessionRequests();
  assert.equal(more.length, 0);
  const orderID = opened.form.client_reference_id;
  assert.match(orderID, /^order_[A-Za-z0-9_-]{24}$/);
  assert.equal(opened.key, `checkout_${orderID}`);
  const expiresIn = Number(opened.form.expires_at) - Date.now() / 1000;
  assert.ok(expiresIn > 59 * 60 && expiresIn <= 60 * 60, `expires_at is ${expiresIn} s ahead`);
  assert.deepEqual(await site.inventory(productID), { onHand: 3, reserved: 2 });

  // The buyer pays at Stripe and comes back; the return alone changes nothing.
  const { customer } = await site.stripe.completeSession(sessionID);
  await page.goto(opened.form.success_url);
  assert.equal(new URL(page.url()).pathname, '/store/checkout/complete/');
  await page.getByRole('heading', { name: 'Stripe returned to Ferrolin' }).waitFor();
  await page.goto(site.url(`/account/orders/${orderID}/`));
  assert.equal(await recordValue(page, 'Status'), 'Pending');

  // Stripe reports the completed session; the worker reconciles it.
  const delivered = await site.deliverStripeEvent('checkout.session.completed', sessionID);
  assert.deepEqual(delivered, { status: 200, body: 'accepted\n' });
  await waitForOrderStatus(site, page, orderID, 'Paid');
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), `Order ${orderID}`);
  assert.match(await page.getByRole('main').textContent(), /2 × CAD 12\.50 = CAD 25\.00/);
  assert.match(await page.getByRole('link', { name: 'Stripe receipt or invoice' }).getAttribute('href'),
    /^https:\/\/pay\.stripe\.com\/receipts\//);
  // The held units are sold: nothing stays reserved.
  assert.deepEqual(await site.inventory(productID), { onHand: 1, reserved: 0 });

  // The billing page lists the order and, with the customer now bound, opens the portal.
  await primaryNavigation(page).getByRole('link', { name: 'Billing & orders' }).click();
  await page.waitForURL(site.url('/account/billing/'));
  const card = page.locator('article', { hasText: `Order ${orderID}` });
  assert.equal(await card.locator('p.label').textContent(), 'Paid');
  assert.match(await card.textContent(), /CAD 25\.00 · 1 line items · created/);
  await page.getByRole('button', { name: 'Manage billing in Stripe' }).click();
  await page.waitForURL(/^https:\/\/billing\.stripe\.com\//);
  assert.match(new URL(page.url()).pathname, /^\/p\/session\/test_[0-9a-f]+$/);
  assert.equal(buyer.stripePages.length, 2);
  const portals = (await site.stripe.requests()).filter((r) => r.path === '/v1/billing_portal/sessions');
  assert.equal(portals.length, 1);
  assert.match(portals[0].idempotency_key, /^portal_[A-Za-z0-9_-]{24}$/);
  // The portal is that of the customer Stripe made at the payment.
  assert.deepEqual(portals[0].form.filter(([k]) => k === 'customer'), [['customer', customer]]);
}, kPurchaseTime);

site.scenario('the last unit sells once, and an expired Checkout gives its hold back', async () => {
  const { productID } = await site.seedProduct({
    slug: 'last-print', name: 'Last print', amount: 4000, currency: 'cad', onHand: 1,
  });
  const first = await staffBuyer(site, 'sasha');
  const second = await staffBuyer(site, 'toni');
  const before = (await site.stripe.sessionRequests()).length;

  // Both review the last unit before either checks out.
  await reviewOrder(site, first.page, 'Last print');
  await reviewOrder(site, second.page, 'Last print');

  assert.equal(await checkOut(site, first.page), 303);
  await first.page.waitForURL(/^https:\/\/checkout\.stripe\.com\//);
  const sessionID = checkoutSessionOf(first.page.url());

  assert.equal(await checkOut(site, second.page), 409);
  await second.page.getByText(kSoldOut).waitFor();
  assert.deepEqual(second.stripePages, []);
  assert.equal((await site.stripe.sessionRequests()).length, before + 1);
  // The refused checkout stored no order.
  await second.page.goto(site.url('/account/billing/'));
  await second.page.getByRole('heading', { name: 'No orders yet' }).waitFor();
  const orderID = (await site.stripe.sessionRequests()).at(-1).form.client_reference_id;
  assert.deepEqual(await site.inventory(productID), { onHand: 1, reserved: 1 });

  // The first buyer walks away; Stripe expires the session and says so.
  await site.stripe.expireSession(sessionID);
  assert.equal((await site.deliverStripeEvent('checkout.session.expired', sessionID)).status, 200);
  await waitForOrderStatus(site, first.page, orderID, 'Cancelled');
  assert.deepEqual(await site.inventory(productID), { onHand: 1, reserved: 0 });
  // The unit is for sale again, and the other buyer pays for it.
  const { orderID: sold } = await purchase(site, second, { product: 'Last print' });
  assert.notEqual(sold, orderID);
  assert.deepEqual(await site.inventory(productID), { onHand: 0, reserved: 0 });
}, kPurchaseTime);
