// The content back office in a real browser: a signed-in owner writes a news draft,
// publishes it from its editor through the publication script and takes it back, while
// visitors with fresh browsers read the public news pages and the feed.
import assert from 'node:assert/strict';

import { signInWithPassword } from './harness/backoffice.mjs';
import { useSite } from './harness/site.mjs';

const site = useSite();

// What a visitor with an empty cache finds: the article's status, whether the news index
// and the feed name the title.
async function publicView(slug, title) {
  const visitor = await site.person();
  const article = await visitor.page.goto(site.url(`/news/${slug}/`));
  const status = article.status();
  const heading = status === 200 ? (await visitor.page.getByRole('heading', { level: 1 }).textContent()).trim() : '';
  await visitor.page.goto(site.url('/news/'));
  const listed = (await visitor.page.getByRole('main').innerText()).includes(title);
  const feed = await visitor.page.goto(site.url('/news/feed.xml'));
  const inFeed = (await feed.text()).includes(title);
  await visitor.close();
  return { status, heading, listed, inFeed };
}

site.scenario('the owner writes, publishes and unpublishes a news article', async () => {
  const owner = await site.seedMember({ username: 'editor1', password: 'correct horse battery staple', role: 'owner' });
  const { page, context } = await site.person();
  await signInWithPassword(site, page, owner);

  await page.goto(site.url('/admin/'));
  await page.getByRole('link', { name: 'Manage content' }).click();
  await page.waitForURL(site.url('/admin/content/'));
  await page.getByRole('link', { name: 'New news draft' }).click();
  await page.waitForURL(site.url('/admin/content/new/?kind=news'));
  assert.equal(await page.locator('script[src*="content-admin"]').count(), 0, 'the new-draft editor loads no script');

  const slug = 'harbour-lights-return';
  const title = 'Harbour lights return';
  await page.getByLabel('Slug').fill(slug);
  await page.getByLabel('Title').fill(title);
  await page.getByLabel('Summary').fill('The harbour lights are back after the winter.');
  await page.getByLabel('Markdown').fill('The lights are **back**.\n');
  await page.getByRole('button', { name: 'Create draft' }).click();
  await page.waitForURL(/\/admin\/content\/content_[A-Za-z0-9_-]{24}\/$/);
  const editorURL = page.url();
  assert.equal((await page.getByRole('heading', { level: 1 }).textContent()).trim(), 'Edit draft.');
  assert.equal((await page.locator('.prose strong').textContent()).trim(), 'back');

  // The script is loaded from its hashed address under its integrity value.
  const script = page.locator('script[src*="/assets/content-admin."]');
  assert.match(await script.getAttribute('integrity'), /^sha384-/);
  assert.equal(await script.getAttribute('crossorigin'), 'anonymous');

  // Another tab appends a revision meanwhile: the first tab's publication is stale.
  const other = await context.newPage();
  await other.goto(editorURL);
  await other.getByLabel('Summary').fill('The harbour lights are back for good.');
  // The tab is already at the editor's address, so only the page's next load tells that
  // the revision was saved; closing the tab sooner could cut the request off.
  const appended = other.waitForEvent('load');
  await other.getByRole('button', { name: 'Append draft revision' }).click();
  await appended;
  assert.equal(other.url(), editorURL);
  await other.close();

  const publish = page.getByRole('button', { name: 'Publish', exact: true });
  await publish.click();
  const error = page.locator('[data-content-error]');
  await error.waitFor({ state: 'visible' });
  assert.equal((await error.textContent()).trim(), 'Content changed. Reload its current revision before publishing.');
  assert.equal(page.url(), editorURL);
  assert.ok(await publish.isEnabled(), 'the button is usable again');
  assert.equal(await page.getByLabel('Summary').inputValue(), 'The harbour lights are back after the winter.');

  // After a reload, a double click sends one request and the page shows the new state.
  await page.reload();
  const calls = [];
  page.on('request', (request) => {
    if (request.url().endsWith('/admin/content/transition')) calls.push(request.method());
  });
  const reloaded = page.waitForEvent('load');
  await page.getByRole('button', { name: 'Publish', exact: true }).dblclick();
  await reloaded;
  await page.waitForLoadState('load');
  assert.deepEqual(calls, ['POST']);
  assert.match(await page.locator('.content-preview .label').textContent(), /public state published/);
  assert.ok(await page.getByRole('button', { name: 'Unpublish' }).isVisible());

  assert.deepEqual(await publicView(slug, title), { status: 200, heading: title, listed: true, inFeed: true });

  const unpublished = page.waitForEvent('load');
  await page.getByRole('button', { name: 'Unpublish' }).click();
  await unpublished;
  assert.match(await page.locator('.content-preview .label').textContent(), /public state draft/);
  assert.deepEqual(await publicView(slug, title), { status: 404, heading: '', listed: false, inFeed: false });
});
