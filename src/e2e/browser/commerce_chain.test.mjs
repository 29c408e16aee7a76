// The whole commerce chain in a real browser: a store manager builds a physical product on
// the catalog pages, a staff member buys it in the test store and pays at Stripe (played by
// the stand-in), and the owner packs, fulfils and refunds the order on its back-office page,
// each action approved by their passkey. The server's worker sends the refund to Stripe and
// the order then reads "Refunded" to staff and to the buyer.
import assert from 'node:assert/strict';

import {
  approveFulfillment, approveFullRefund, approvePacking, buildPhysicalProduct, openCatalog, openOrder, orderSection,
  signInWithPassword, signedInOwner,
} from './harness/backoffice.mjs';
import { useSite } from './harness/site.mjs';
import { purchase, recordValue, staffBuyer, waitForOrderStatus } from './harness/storefront.mjs';

const site = useSite({ payments: true, shipping: true });

// Registrations (each an Argon2id derivation), the worker's passes and four passkey
// ceremonies take their time.
const kChainTime = { timeout: 240_000 };

site.scenario('a product made on the catalog pages is bought, packed, fulfilled and refunded', async () => {
  // The store manager builds the product.
  const manager = await site.seedMember({ username: 'shopkeeper', password: 'correct horse battery staple', role: 'store-manager' });
  const shop = await site.person();
  await signInWithPassword(site, shop.page, manager);
  await openCatalog(site, shop.page);
  const { variantID } = await buildPhysicalProduct(shop.page, {
    slug: 'lantern-mug',
    name: 'Lantern mug',
    taxCode: 'txcd_99999999',
    summary: 'A stoneware mug with a lantern glaze.',
    options: JSON.stringify([
      { id: 'glaze', label: 'Glaze', required: true, values: [{ id: 'amber', label: 'Amber' }, { id: 'slate', label: 'Slate' }] },
    ]),
    variant: { sku: 'LANTERN-AMBER', name: 'Amber lantern mug', selections: '{"glaze":"amber"}' },
    price: { currency: 'eur', amount: 2150 },
    onHand: 5,
  });

  // A staff buyer finds it in the test store and pays for two at Stripe.
  const buyer = await staffBuyer(site, 'robin');
  const { orderID, paymentIntent } = await purchase(site, buyer, {
    product: 'Lantern mug',
    quantity: 2,
    shipping: {
      name: 'Sam Receiver',
      address: { line1: '22 Harbour Rd', line2: null, city: 'Halifax', state: 'NS', postal_code: 'B3H 1A1', country: 'CA' },
    },
  });
  assert.match(paymentIntent, /^pi_test_/);
  assert.match(await buyer.page.getByRole('main').textContent(), /2 × EUR 21\.50 = EUR 43\.00/);
  assert.deepEqual(await site.inventory(variantID), { onHand: 3, reserved: 0 });

  // The owner packs, fulfils and refunds it, each with their passkey.
  const owner = await signedInOwner(site);
  const { page } = owner;
  await openOrder(site, page, orderID);
  assert.match(await page.locator('.intro').textContent(), /^Paid · EUR 43\.00 · created /);
  const lines = await orderSection(page, 'Immutable order lines').textContent();
  assert.match(lines, /Lantern mug/);
  assert.match(lines, /LANTERN-AMBER/);
  // What is packed goes to the address the buyer gave at Stripe.
  const shipTo = await orderSection(page, 'Customer and totals').locator('address').last().innerText();
  assert.match(shipTo, /^Sam Receiver\n22 Harbour Rd\n/);
  await approvePacking(page);
  await approveFulfillment(page, { carrier: 'Canada Post', trackingNumber: '7023210039414604' });
  await approveFullRefund(page, { reason: 'requested_by_customer' });
  const refund = orderSection(page, 'Latest refund');
  assert.match(await refund.textContent(), /Amount\s*EUR 43\.00/);
  assert.match(await refund.textContent(), /Reason\s*Requested by customer/);

  // The worker asks Stripe to refund the whole payment, once.
  await waitForOrderStatus(site, page, orderID, 'Refunded', { staff: true });
  const refunds = await site.stripe.refundRequests();
  assert.equal(refunds.length, 1);
  assert.equal(refunds[0].form.payment_intent, paymentIntent);
  assert.equal(refunds[0].form.reason, 'requested_by_customer');
  assert.ok(refunds[0].key, 'the refund request carries an idempotency key');
  assert.match(await refund.textContent(), /Status\s*Succeeded/);
  assert.match(await recordValue(page, 'Stripe refund'), /^re_test_[0-9a-f]+$/);

  // The buyer reads it too.
  await buyer.page.goto(site.url(`/account/orders/${orderID}/`));
  assert.equal(await recordValue(buyer.page, 'Status'), 'Refunded');
}, kChainTime);
