// The public site read through the TLS front by a visitor who follows its links.
import assert from 'node:assert/strict';

import { useSite } from './harness/site.mjs';

const site = useSite();

// Where the visitor is, as the address bar shows it.
function pathOf(page) {
  const url = new URL(page.url());
  assert.equal(url.origin, site.origin, `left the site for ${page.url()}`);
  return url.pathname;
}

site.scenario('a visitor goes from the landing page to a news article and a project', async () => {
  const { page } = await site.person();
  const styles = page.waitForResponse((r) => /\/assets\/landing\.[0-9a-f]+\.css$/.test(r.url()));
  await page.goto(site.url('/'));
  assert.equal(await page.title(), 'Software by Ambrel Voss — Ferrolin');
  assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Ferrolin');
  const stylesheet = await styles;
  assert.equal(stylesheet.status(), 200);
  assert.match(stylesheet.headers()['content-type'], /^text\/css/);

  const nav = page.getByRole('navigation', { name: 'Primary navigation' });
  await nav.getByRole('link', { name: 'News' }).click();
  await page.waitForURL(site.url('/news/'));
  const article = page.getByRole('main').getByRole('article').first().getByRole('link').first();
  const title = (await article.textContent()).trim();
  await article.click();
  await page.waitForURL((url) => url.pathname !== '/news/');
  assert.match(pathOf(page), /^\/news\/[a-z0-9-]+\/$/);
  assert.equal((await page.getByRole('heading', { level: 1 }).textContent()).trim(), title);

  await nav.getByRole('link', { name: 'Projects' }).click();
  await page.waitForURL(site.url('/projects/'));
  await page.getByRole('main').getByRole('link', { name: 'Oskel', exact: true }).first().click();
  await page.waitForURL(site.url('/projects/oskel/'));
  assert.match(await page.getByRole('heading', { level: 1 }).textContent(), /Oskel/);
});

site.scenario('the stylesheet keeps the skip link off screen until the keyboard reaches it', async () => {
  const { page } = await site.person();
  await page.goto(site.url('/'));
  const skip = page.getByRole('link', { name: 'Skip to content' });
  assert.ok((await skip.boundingBox()).x < 0, 'the skip link shows before it has the focus');
  await page.keyboard.press('Tab');
  assert.ok((await skip.boundingBox()).x >= 0, 'the focused skip link stays off screen');
  await page.keyboard.press('Enter');
  // Following a fragment link is not awaited by the key press: wait for the address to change.
  await page.waitForURL((url) => url.hash === '#content');
});

site.scenario('the plain-text summary opens from the navigation', async () => {
  const { page } = await site.person();
  await page.goto(site.url('/'));
  await page.getByRole('link', { name: 'Plain-text summary' }).click();
  await page.waitForURL(site.url('/llms.txt'));
  assert.match(await page.locator('body').innerText(), /Ferrolin/);
});
