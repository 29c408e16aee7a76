// The back office as staff use it in a browser: signing in, building a catalog product
// through the catalog pages' forms, and the passkey-approved actions of an order page.
//
//   const owner = await signedInOwner(site);
//   await openOrder(site, owner.page, orderID);
//   await approvePacking(owner.page);
import assert from 'node:assert/strict';

function heading(page) {
  return page.getByRole('heading', { level: 1 }).textContent().then((t) => t.trim());
}

// The site's first owner in a person of their own, with a passkey device, who follows the
// enrollment link: the passkey is made and they end signed in on the back office.
export async function signedInOwner(site) {
  const owner = await site.person();
  await owner.passkeyDevice();
  await owner.page.goto(site.owner.enrollmentLink);
  await owner.page.getByRole('button', { name: 'Create passkey and sign in' }).click();
  await owner.page.waitForURL(site.url('/admin/'));
  return owner;
}

// Signs a member (as site.seedMember answers it) in with their password on the page.
export async function signInWithPassword(site, page, member) {
  await page.goto(site.url('/login/'));
  await page.getByLabel('Email').fill(member.email);
  await page.getByLabel('Password', { exact: true }).fill(member.password);
  await page.getByRole('button', { name: 'Sign in with password' }).click();
  await page.waitForURL((url) => url.pathname !== '/login/');
}

// From the back office's start to the catalog index.
export async function openCatalog(site, page) {
  await page.goto(site.url('/admin/'));
  await page.getByRole('link', { name: 'Manage catalog' }).click();
  await page.waitForURL(site.url('/admin/catalog/'));
  assert.equal(await heading(page), 'Catalog.');
}

// On the catalog index: a physical product with finite stock built the way a store manager
// does it, form by form. The draft product with its options, one variant of it, a fixed
// price of the variant, the variant's stock; then the variant and the product are
// activated. product: { slug, name, taxCode, summary, options (JSON text), variant: { sku,
// name, selections (JSON text) }, price: { currency, amount (cents) }, onHand }.
// Answers { productURL, variantID } with the product's page open.
export async function buildPhysicalProduct(page, product) {
  const create = page.locator('form[data-action="create_product"]');
  await create.getByLabel('Kind').selectOption({ label: 'Physical merchandise' });
  await create.getByLabel('Slug').fill(product.slug);
  await create.getByLabel('Name').fill(product.name);
  await create.getByLabel('Stripe product tax code').fill(product.taxCode);
  await create.getByLabel('Summary').fill(product.summary);
  await create.getByLabel('Inventory mode').selectOption({ label: 'Finite' });
  await create.getByLabel('Options JSON').fill(product.options);
  await create.getByRole('button', { name: 'Create draft' }).click();
  await page.waitForURL(/\/admin\/catalog\/product_[A-Za-z0-9_-]{24}\/$/);
  const productURL = page.url();
  assert.equal(await heading(page), `${product.name}.`);
  const definition = page.locator('form[data-action="update_product"]');
  assert.equal(await definition.getByLabel('Status').inputValue(), 'draft');

  const { variant } = product;
  const newVariant = page.locator('form[data-action="create_variant"]');
  await newVariant.getByLabel('SKU').fill(variant.sku);
  await newVariant.getByLabel('Name').fill(variant.name);
  await newVariant.getByLabel('Selections JSON').fill(variant.selections);
  await newVariant.getByLabel('Inventory mode').selectOption({ label: 'Finite' });
  await newVariant.getByRole('button', { name: 'Create variant' }).click();
  const variantCard = page.locator('article.content-card', { has: page.locator('form[data-action="update_variant"]') });
  await variantCard.waitFor();
  assert.equal((await variantCard.locator('h3').textContent()).trim(), variant.name);
  const variantID = (await variantCard.locator('code').first().textContent()).trim();
  assert.match(variantID, /^variant_[A-Za-z0-9_-]{24}$/);

  const { price } = product;
  const newPrice = page.locator('form[data-action="create_price"]');
  await newPrice.getByLabel('Variant ID (optional)').fill(variantID);
  await newPrice.getByLabel('Currency').fill(price.currency);
  await newPrice.getByLabel('Fixed amount in cents').fill(String(price.amount));
  await newPrice.getByRole('button', { name: 'Create price' }).click();
  await page.getByRole('heading', { name: `${(price.amount / 100).toFixed(2)} ${price.currency.toUpperCase()}` })
    .waitFor();

  const stock = page.locator('form[data-action="set_inventory"]');
  await stock.getByLabel('Product or variant stock ID').fill(variantID);
  await stock.getByLabel('On-hand quantity').fill(String(product.onHand));
  await stock.getByRole('button', { name: 'Save inventory count' }).click();
  await page.getByText(`${product.onHand} on hand · 0 reserved`).waitFor();

  await variantCard.getByLabel('Status').selectOption({ label: 'Active' });
  await variantCard.getByRole('button', { name: 'Save variant' }).click();
  await page.getByText('active · revision 2').waitFor();
  await definition.getByLabel('Status').selectOption({ label: 'Active' });
  const activated = page.waitForEvent('load');
  await definition.getByRole('button', { name: 'Save product' }).click();
  await activated;
  assert.equal(await definition.getByLabel('Status').inputValue(), 'active');
  return { productURL, variantID };
}

// The order's page in the back office, reached from the order list.
export async function openOrder(site, page, orderID) {
  await page.goto(site.url('/admin/orders/'));
  await page.locator('article', { hasText: `Order ${orderID}` }).getByRole('link', { name: 'Review order' }).click();
  await page.waitForURL(site.url(`/admin/orders/${orderID}/`));
}

// The order page's sections, by their heading.
export function orderSection(page, name) {
  return page.locator('section.account-card', { has: page.getByRole('heading', { name }) });
}

// The actions of an order page, each approved by the person's passkey device; each waits
// until the page shows the order in its next state.
export async function approvePacking(page) {
  await page.getByRole('button', { name: 'Approve packing' }).click();
  await page.locator('.intro', { hasText: 'Packing ·' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Approve packing' }).count(), 0);
}

export async function approveFulfillment(page, { carrier, trackingNumber }) {
  await page.getByLabel('Carrier').fill(carrier);
  await page.getByLabel('Tracking number').fill(trackingNumber);
  await page.getByRole('button', { name: 'Approve fulfillment' }).click();
  await page.locator('.intro', { hasText: 'Fulfilled ·' }).waitFor();
  const tracking = await orderSection(page, 'Tracking').textContent();
  assert.ok(tracking.includes(`${carrier} · ${trackingNumber}`), tracking);
}

// reason: the value of Stripe's refund reason ("duplicate", "fraudulent", ...).
export async function approveFullRefund(page, { reason }) {
  await page.getByLabel('Stripe refund reason').selectOption(reason);
  await page.getByRole('button', { name: 'Approve full Stripe refund' }).click();
  await page.locator('.intro', { hasText: 'Refund pending ·' }).waitFor();
}
