// The catalog back office in a real browser: a store manager creates a physical product with
// options, a variant, a price and stock through the catalog pages' forms, and activates them;
// a change made from a stale page shows the server's sentence, and a double click on a
// button sends one request.
import assert from 'node:assert/strict';

import { buildPhysicalProduct, openCatalog, signInWithPassword } from './harness/backoffice.mjs';
import { useSite } from './harness/site.mjs';

const site = useSite();

const options = JSON.stringify([
  { id: 'size', label: 'Size', required: true, values: [{ id: 'small', label: 'Small' }, { id: 'large', label: 'Large' }] },
]);

site.scenario('a store manager builds a product and activates it', async () => {
  const manager = await site.seedMember({ username: 'shopkeeper', password: 'correct horse battery staple', role: 'store-manager' });
  const { page, context } = await site.person();
  await signInWithPassword(site, page, manager);

  await openCatalog(site, page);
  assert.ok(await page.getByText('No private catalog products exist yet.').isVisible());
  const script = page.locator('script[src*="/assets/catalog-admin."]');
  assert.match(await script.getAttribute('integrity'), /^sha384-/);

  // A draft product with options, a variant choosing the large size, a fixed price and
  // stock of the variant; then the variant and the product are activated.
  const { productURL } = await buildPhysicalProduct(page, {
    slug: 'harbour-mug',
    name: 'Harbour mug',
    taxCode: 'txcd_99999999',
    summary: 'A stoneware mug.',
    options,
    variant: { sku: 'MUG-L', name: 'Large mug', selections: '{"size":"large"}' },
    price: { currency: 'eur', amount: 1850 },
    onHand: 12,
  });
  const definition = page.locator('form[data-action="update_product"]');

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
