// Media as staff use it: an image uploaded on the media page, its Markdown reference
// pasted into a news draft, the draft published, and the public page showing the image,
// which is then public at its own address.
import assert from 'node:assert/strict';

import { useSite } from './harness/site.mjs';

const site = useSite();

// A 2×2 red PNG, as the file chooser hands it to the page.
const png = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGP4z8AARAwQCgAf7gP9i18U1AAAAABJRU5ErkJggg==', 'base64');

site.scenario('an uploaded image reaches a published news page through its Markdown reference', async () => {
  const member = await site.seedMember({ username: 'publisher1', password: 'correct horse battery staple', role: 'publisher' });
  const person = await site.person();
  const { page } = person;
  await page.goto(site.url('/login/'));
  await page.getByLabel('Email').fill(member.email);
  await page.getByLabel('Password').fill(member.password);
  await page.getByRole('button', { name: 'Sign in with password' }).click();
  await page.waitForURL(site.url('/account/'));

  await page.goto(site.url('/admin/media/'));
  await page.getByRole('heading', { level: 2, name: 'No media yet' }).waitFor();
  await page.getByLabel('Image or PDF').setInputFiles({ name: 'dot.png', mimeType: 'image/png', buffer: png });
  await page.getByRole('button', { name: 'Upload media' }).click();
  await page.waitForURL(site.url('/admin/media/'));
  const card = page.locator('article.media-card');
  await card.getByRole('heading', { level: 2, name: 'dot.png' }).waitFor();
  const markdown = (await card.locator('p', { hasText: 'Markdown:' }).locator('code').textContent()).trim();
  const match = /^!\[dot\.png\]\((\/media\/[0-9a-f]{64})\)$/.exec(markdown);
  assert.ok(match, `the page offers ${markdown}`);
  const address = match[1];
  assert.match(await card.textContent(), /2 × 2/);

  // Not public yet: a visitor without the capability finds nothing there. (The address is
  // asked with the visitor's own cookies but not opened as a tab: the browser's stand-alone
  // image viewer styles itself inline, which the site's policy forbids.)
  const visitor = await site.person();
  assert.equal((await visitor.page.request.get(site.url(address), { ignoreHTTPSErrors: true })).status(), 404);

  await page.goto(site.url('/admin/content/new/?kind=news'));
  await page.getByLabel('Slug').fill('a-picture');
  await page.getByLabel('Title').fill('A picture');
  await page.getByLabel('Summary').fill('One image.');
  await page.getByLabel('Markdown').fill(`Here it is.\n\n${markdown}\n`);
  await page.getByRole('button', { name: 'Create draft' }).click();
  await page.getByRole('button', { name: /^Publish/ }).click();
  // The page reloads with the new state once the change is saved.
  await page.locator('.content-preview .label', { hasText: 'public state published' }).waitFor();

  await visitor.page.goto(site.url('/news/a-picture/'));
  const image = visitor.page.locator(`main img[src="${address}"]`);
  await image.waitFor();
  // The browser decoded it (decode() waits for the load, which a loaded machine can hold
  // back after the element shows its alternative text, and fails for a broken image).
  assert.equal(await image.evaluate(async (img) => { await img.decode(); return img.naturalWidth; }), 2);
  const served = await visitor.page.request.get(site.url(address), { ignoreHTTPSErrors: true });
  assert.equal(served.status(), 200);
  assert.equal(served.headers()['cache-control'], 'public, max-age=31536000, immutable');
  assert.equal(served.headers()['content-type'], 'image/png');
});
