// The staff test storefront as a person uses it, for scenarios of a site with payments
// (useSite({ payments: true })): becoming a staff buyer, reviewing an order, checking out to
// Stripe's hosted page (which the stand-in plays), and a whole paid purchase.
//
//   const buyer = await staffBuyer(site, 'robin');
//   const { orderID } = await purchase(site, buyer, { product: 'Field notes', quantity: 2 });
//   // the order now reads "Paid" on /account/orders/<orderID>/
import assert from 'node:assert/strict';

import { interceptStripePages } from './stripe.mjs';

function heading(page) {
  return page.getByRole('heading', { level: 1 }).textContent().then((t) => t.trim());
}

// A new person of the scenario registers on the site (which gives them their personal
// organization) and is made a store manager of the home organization; they end signed in on
// their account page, with Stripe's hosted pages intercepted (person.stripePages lists the
// addresses visited). Answers the person, with email and password added.
export async function staffBuyer(site, username, { role = 'store-manager' } = {}) {
  const person = await site.person();
  const { page } = person;
  person.email = `${username}@example.test`;
  person.password = `${username} password 12`;
  await page.goto(site.url('/register/'));
  await page.getByLabel('Email').fill(person.email);
  await page.getByLabel('Username').fill(username);
  await page.getByLabel('Display name').fill(`Buyer ${username}`);
  await page.getByLabel('Password').fill(person.password);
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.getByRole('link', { name: 'Continue to your account' }).click();
  await page.waitForURL(site.url('/account/'));
  await site.seedJoin({ identifier: person.email, password: person.password, role });
  person.stripePages = await interceptStripePages(person.context);
  await page.goto(site.url('/account/'));
  return person;
}

// From the storefront's index to the review of quantity units of the product (by name).
export async function reviewOrder(site, page, product, quantity = 1) {
  await page.goto(site.url('/store/'));
  assert.equal(await heading(page), 'Stripe test store');
  await page.locator('article', { hasText: product }).getByRole('link', { name: 'Configure test purchase' }).click();
  assert.equal(await heading(page), product);
  await page.getByLabel('Quantity').fill(String(quantity));
  await page.getByRole('button', { name: 'Review test order' }).click();
  await page.waitForURL(site.url('/store/cart/'));
  assert.equal(await heading(page), 'Review test order');
}

// The statuses the front answered to checkout posts so far, oldest first.
async function checkoutStatuses(site) {
  return [...(await site.front.accessLog()).matchAll(/^POST \/store\/checkout\/ (\d{3}) /gm)].map((m) => Number(m[1]));
}

// On a review page: accepts the policies and continues to Checkout. Answers the status of
// the checkout post as the front saw it go by (the browser reports a redirect to an
// intercepted page only as the request it leads to).
export async function checkOut(site, page) {
  const before = (await checkoutStatuses(site)).length;
  await page.getByLabel('I accept the policy revisions listed above.').check();
  await page.getByRole('button', { name: 'Continue to Stripe test Checkout' }).click();
  await page.waitForLoadState();
  for (let i = 0; i < 100; i++) {
    const statuses = await checkoutStatuses(site);
    if (statuses.length > before) return statuses.at(-1);
    await page.waitForTimeout(100);
  }
  assert.fail('the checkout post got no answer');
}

// The identifier of the Checkout session from the address of Stripe's hosted page.
export function checkoutSessionOf(address) {
  const url = new URL(address);
  assert.equal(url.origin, 'https://checkout.stripe.com', address);
  const match = /^\/c\/pay\/(cs_test_[A-Za-z0-9]+)$/.exec(url.pathname);
  assert.ok(match, address);
  return match[1];
}

// The value shown beside a term of the order record on the page.
export async function recordValue(page, term) {
  const row = page.locator('dl > div', { has: page.locator('dt', { hasText: new RegExp(`^${term}$`) }) });
  return (await row.locator('dd').textContent()).trim();
}

// Reloads the order's page until its status reads status (the worker passes every few
// seconds); fails after 30 s. The page is the buyer's order record, or with staff the back
// office's page of the order, whose introduction begins with the status.
export async function waitForOrderStatus(site, page, orderID, status, { staff = false } = {}) {
  const address = site.url(staff ? `/admin/orders/${orderID}/` : `/account/orders/${orderID}/`);
  const read = staff
    ? async () => (await page.locator('.intro').textContent()).split(' · ')[0].trim()
    : () => recordValue(page, 'Status');
  let shown = '';
  for (let i = 0; i < 60; i++) {
    await page.goto(address);
    shown = await read();
    if (shown === status) return;
    await page.waitForTimeout(500);
  }
  assert.fail(`order ${orderID} still reads "${shown}", not "${status}"`);
}

// A whole purchase by a staff buyer: review, checkout to Stripe's hosted page, payment at
// the stand-in, the signed "checkout.session.completed" event, and the worker's
// reconciliation, until the buyer's order record reads "Paid". shipping: the address given
// at Stripe, which a physical product needs (see StripeStandIn.completeSession). Answers
// { orderID, sessionID, paymentIntent }.
export async function purchase(site, buyer, { product, quantity = 1, shipping }) {
  const { page } = buyer;
  await reviewOrder(site, page, product, quantity);
  assert.equal(await checkOut(site, page), 303);
  await page.waitForURL(/^https:\/\/checkout\.stripe\.com\//);
  const sessionID = checkoutSessionOf(page.url());
  const opened = (await site.stripe.sessionRequests()).at(-1);
  const orderID = opened.form.client_reference_id;
  const paid = await site.stripe.completeSession(sessionID, { shipping });
  const delivered = await site.deliverStripeEvent('checkout.session.completed', sessionID);
  assert.equal(delivered.status, 200, delivered.body);
  await waitForOrderStatus(site, page, orderID, 'Paid');
  return { orderID, sessionID, paymentIntent: paid.payment_intent };
}
