// The catalog back office in a real browser: a store manager creates a physical product with
// options, a variant, a price and stock through the catalog pages' forms, and activates them;
// a change made from a stale page shows the server's sentence, and a double click on a
// button sends one request.
import assert from 'node:assert/strict';

import { useSite } from './harness/site.mjs';

const site = useSite();

async function signIn(page, member) {
  await page.goto(site.url('/login/'));
  await page.getByLabel('Email').fill(member.email);
  await page.getByLabel('Password', { exact: true }).fill(member.password);
  await page.getByRole('button', { name: 'Sign in with password' }).click();
  await page.waitForURL((url) => url.pathname !== '/login/');
}

const options = JSON.stringify([
  { id: 'size', label: 'Size', required: true, values: [{ id: 'small', label: 'Small' }, { id: 'large', label: 'Large' }] },
]);

site.scenario('a store manager builds a product and activates it', async () => {
  const manager = await site.seedMember({ username: 'shopkeeper', password: 'correct horse battery staple', role: 'store-manager' });
  const { page, context } = await site.person();
  await signIn(page, manager);

  await page.goto(site.url('/admin/'));
  await page.getByRole('link', { name: 'Manage catalog' }).click();
  await page.waitForURL(site.url('/admin/catalog/'));
  assert.equal((await page.getByRole('heading', { level: 1 }).textContent()).trim(), 'Catalog.');
  assert.ok(await page.getByText('No private catalog products exist yet.').isVisible());
  const script = page.locator('script[src*="/assets/catalog-admin."]');
  assert.match(await script.getAttribute('integrity'), /^sha384-/);

  // The draft product.
  const create = page.locator('form[data-action="create_product"]');
  await create.getByLabel('Kind').selectOption({ label: 'Physical merchandise' });
  await create.getByLabel('Slug').fill('harbour-mug');
  await create.getByLabel('Name').fill('Harbour mug');
  await create.getByLabel('Stripe product tax code').fill('txcd_99999999');
  await create.getByLabel('Summary').fill('A stoneware mug.');
  await create.getByLabel('Inventory mode').selectOption({ label: 'Finite' });
  await create.getByLabel('Options JSON').fill(options);
  await create.getByRole('button', { name: 'Create draft' }).click();
  await page.waitForURL(/\/admin\/catalog\/product_[A-Za-z0-9_-]{24}\/$/);
  const productURL = page.url();
  assert.equal((await page.getByRole('heading', { level: 1 }).textContent()).trim(), 'Harbour mug.');
  const definition = page.locator('form[data-action="update_product"]');
  assert.equal(await definition.getByLabel('Status').inputValue(), 'draft');

  // A variant choosing the large size.
  const newVariant = page.locator('form[data-action="create_variant"]');
  await newVariant.getByLabel('SKU').fill('MUG-L');
  await newVariant.getByLabel('Name').fill('Large mug');
  await newVariant.getByLabel('Selections JSON').fill('{"size":"large"}');
  await newVariant.getByLabel('Inventory mode').selectOption({ label: 'Finite' });
  await newVariant.getByRole('button', { name: 'Create variant' }).click();
  const variantCard = page.locator('article.content-card', { has: page.locator('form[data-action="update_variant"]') });
  await variantCard.waitFor();
  assert.equal((await variantCard.locator('h3').textContent()).trim(), 'Large mug');
  const variantID = (await variantCard.locator('code').first().textContent()).trim();
  assert.match(variantID, /^variant_[A-Za-z0-9_-]{24}$/);

  // A fixed price of the variant.
  const newPrice = page.locator('form[data-action="create_price"]');
  await newPrice.getByLabel('Variant ID (optional)').fill(variantID);
  await newPrice.getByLabel('Currency').fill('eur');
  await newPrice.getByLabel('Fixed amount in cents').fill('1850');
  await newPrice.getByRole('button', { name: 'Create price' }).click();
  await page.getByRole('heading', { name: '18.50 EUR' }).waitFor();

  // Stock of the variant.
  const stock = page.locator('form[data-action="set_inventory"]');
  await stock.getByLabel('Product or variant stock ID').fill(variantID);
  await stock.getByLabel('On-hand quantity').fill('12');
  await stock.getByRole('button', { name: 'Save inventory count' }).click();
  await page.getByText('12 on hand · 0 reserved').waitFor();

  // Activate the variant, then the product.
  await variantCard.getByLabel('Status').selectOption({ label: 'Active' });
  await variantCard.getByRole('button', { name: 'Save variant' }).click();
  await page.getByText('active · revision 2').waitFor();
  await definition.getByLabel('Status').selectOption({ label: 'Active' });
  const activated = page.waitForEvent('load');
  await definition.getByRole('button', { name: 'Save product' }).click();
  await activated;
  assert.equal(await definition.getByLabel('Status').inputValue(), 'active');

  await page.goto(site.url('/admin/catalog/'));
  assert.match(await page.locator('article.content-card .label').first().textContent(), /physical · active/);

  // A page rendered before another change is stale: the server's sentence is shown and the
  // typed values stay.
  await page.goto(productURL);
  const other = await context.newPage();
  await other.goto(productURL);
  await other.locator('form[data-action="update_product"]').getByLabel('Summary').fill('Changed elsewhere.');
  const saved = other.waitForEvent('load');
  await other.locator('form[data-action="update_product"]').getByRole('button', { name: 'Save product' }).click();
  await saved;
  await other.close();

  await definition.getByLabel('Name').fill('Harbour mug, large');
  await definition.getByRole('button', { name: 'Save product' }).click();
  const error = page.locator('[data-catalog-error]');
  await error.waitFor({ state: 'visible' });
  assert.equal((await error.textContent()).trim(), 'The catalog changed. Reload its current revision before saving.');
  assert.equal(page.url(), productURL);
  assert.equal(await definition.getByLabel('Name').inputValue(), 'Harbour mug, large');
  assert.ok(await definition.getByRole('button', { name: 'Save product' }).isEnabled());

  // After a reload a double click sends one request.
  await page.reload();
  const calls = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/admin/catalog/mutation')) calls.push(request.method());
  });
  await definition.getByLabel('Name').fill('Harbour mug, large');
  const reloaded = page.waitForEvent('load');
  await definition.getByRole('button', { name: 'Save product' }).dblclick();
  await reloaded;
  await page.waitForLoadState('load');
  assert.deepEqual(calls, ['POST']);
  assert.equal((await page.getByRole('heading', { level: 1 }).textContent()).trim(), 'Harbour mug, large.');
});
