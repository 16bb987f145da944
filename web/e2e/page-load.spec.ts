// A page load that loses its session cookie halfway (another page pushed it out of the
// browser) ends on the page or on the no-session page's words, never on a blank page.
import { expect, test, type BrowserContext, type Page, type Route } from "@playwright/test";
import { enterProgram, startProgram, type RunningProgram } from "./program";

let program: RunningProgram;

test.beforeEach(async () => {
  program = await startProgram();
});

test.afterEach(async () => {
  await program?.stop();
});

const noAccess = "This tab has no access to Quorlen";

// The first request of the page that matches is sent as the browser would send it once the
// cookie is gone: the cookie leaves the browser, and the program answers without it.
async function refuseOnceWithoutCookie(context: BrowserContext, page: Page, matches: (url: URL) => boolean) {
  const refused: number[] = [];
  await page.route(matches, async (route: Route) => {
    if (refused.length > 0) return route.continue();
    refused.push(0);
    await context.clearCookies();
    const headers = { ...route.request().headers() };
    delete headers.cookie;
    const response = await route.fetch({ headers });
    refused[0] = response.status();
    await route.fulfill({ response });
  });
  return refused;
}

const refusedLoads: { name: string; matches: (url: URL) => boolean }[] = [
  { name: "the bridge script", matches: (url) => url.pathname.endsWith("/__quorlen__/bridge.js") },
  { name: "the bundle", matches: (url) => /\/assets\/index-[^/]*\.js$/.test(url.pathname) },
  { name: "the stylesheet", matches: (url) => /\/assets\/index-[^/]*\.css$/.test(url.pathname) },
];

for (const load of refusedLoads) {
  test(`${load.name} refused for a missing cookie renews it and the page comes up`, async ({ context }) => {
    const page = await context.newPage();
    await enterProgram(page, program);
    await expect(page.getByRole("navigation")).toBeVisible();
    const refused = await refuseOnceWithoutCookie(context, page, load.matches);
    const renewed = page.waitForResponse((r) => r.url().endsWith("/__quorlen__/renew"));
    await page.reload();
    expect((await renewed).status()).toBe(204);
    expect(refused).toEqual([403]);
    await expect(page.getByRole("navigation")).toBeVisible();
    // Styled: the stylesheet's body has no margin.
    await expect.poll(() => page.evaluate(() => getComputedStyle(document.body).marginTop)).toBe("0px");
    // The renewal is done: a later load that fails is renewed again.
    expect(await page.evaluate(() => window.sessionStorage.getItem("quorlen.renewing"))).toBeNull();
  });
}

// A tab that never had the key cannot renew: it says why instead.
test("a tab without the key whose bridge script is refused shows the no-session page's words", async ({
  context,
}) => {
  const first = await context.newPage();
  await enterProgram(first, program);
  await expect(first.getByRole("navigation")).toBeVisible();
  const tab = await context.newPage();
  await refuseOnceWithoutCookie(context, tab, refusedLoads[0].matches);
  await tab.goto(program.base);
  await expect(tab.getByRole("heading", { name: noAccess })).toBeVisible();
});

// A browser that keeps no cookie: each renewal is granted, and none is kept. The no-session
// page renews and reloads once, then says why; the page is not loaded again and again.
test("a browser that keeps no cookie reloads once, then shows the no-session page's words", async ({ context }) => {
  const page = await context.newPage();
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  let renewals = 0;
  await page.route(
    (url) => url.pathname.endsWith("/__quorlen__/renew"),
    async (route) => {
      renewals += 1;
      await route.fulfill({ status: 204 });
    },
  );
  let loads = 0;
  page.on("request", (request) => {
    if (request.isNavigationRequest() && request.url() === program.base) loads += 1;
  });
  await context.clearCookies();
  await page.reload();
  await expect(page.getByRole("heading", { name: noAccess })).toBeVisible();
  expect(renewals).toBe(1);
  // The browser's reload (answered by the page that reloads itself as the page's own), that
  // reload, and the one after the renewal.
  expect(loads).toBe(3);
});
