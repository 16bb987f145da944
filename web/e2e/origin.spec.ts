// Another page on another 127.0.0.1 port, in the same browser: cookies ignore ports, so it
// holds the program's cookie, yet it must read no key and call nothing.
import { createServer, get, type ClientRequest, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { expect, test, type BrowserContext, type Page, type Response } from "@playwright/test";
import { en } from "../src/i18n/messages/en";
import { call, newProject, speak } from "./bridge";
import { enterProgram, learnSession, startProgram, type RunningProgram } from "./program";
import { runSql } from "./session";

let program: RunningProgram;
let foreign: Server;
let foreignOrigin: string;

// The foreign page tries every door of the program: the bridge script by a script element,
// a command by a form and by fetch, the event stream and an asset.
function foreignPage(origin: string): string {
  return `<!doctype html><html><head><title>foreign</title></head><body>
<script>
  window.report = { bridgeLoaded: null, events: null };
  function loadBridge() {
    return new Promise(function (resolve) {
      var s = document.createElement("script");
      s.src = "${origin}/__quorlen__/bridge.js";
      s.onload = function () { resolve("loaded"); };
      s.onerror = function () { resolve("refused"); };
      document.head.appendChild(s);
    });
  }
  window.tryEverything = async function () {
    var bridge = await loadBridge();
    var key = window.__QUORLEN_BRIDGE__ ? window.__QUORLEN_BRIDGE__.key : undefined;
    await fetch("${origin}/__quorlen__/invoke/create_project", {
      method: "POST", mode: "no-cors", credentials: "include",
      body: JSON.stringify({ request: { projectType: "tts_document", title: "Foreign", locale: "en" } }),
    }).catch(function () {});
    var form = document.createElement("form");
    form.method = "POST";
    form.target = "sink";
    form.action = "${origin}/__quorlen__/invoke/create_project";
    var frame = document.createElement("iframe");
    frame.name = "sink";
    document.body.appendChild(frame);
    document.body.appendChild(form);
    form.submit();
    var events = await new Promise(function (resolve) {
      var source = new EventSource("${origin}/__quorlen__/events", { withCredentials: true });
      source.onopen = function () { source.close(); resolve("open"); };
      source.onerror = function () { source.close(); resolve("refused"); };
    });
    return { bridge: bridge, key: key === undefined ? null : key, events: events };
  };
</script></body></html>`;
}

test.beforeEach(async () => {
  program = await startProgram();
  foreign = createServer((_, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(foreignPage(program.base.slice(0, -1)));
  });
  await new Promise<void>((resolve) => foreign.listen(0, "127.0.0.1", () => resolve()));
  foreignOrigin = `http://127.0.0.1:${(foreign.address() as AddressInfo).port}`;
});

test.afterEach(async () => {
  foreign?.closeAllConnections();
  await new Promise<void>((resolve) => foreign?.close(() => resolve()));
  await program?.stop();
});

async function attack(page: Page) {
  await page.goto(`${foreignOrigin}/`);
  return page.evaluate(() => (window as unknown as { tryEverything(): Promise<unknown> }).tryEverything());
}

async function bridgeKey(page: Page) {
  return page.evaluate(() => (window as unknown as { __QUORLEN_BRIDGE__: { key: string | null } }).__QUORLEN_BRIDGE__.key);
}

async function title(page: Page) {
  return page.evaluate(() =>
    (window as unknown as { __QUORLEN_BRIDGE__: { invoke(c: string): Promise<unknown> } }).__QUORLEN_BRIDGE__
      .invoke("shell:window.title")
      .catch((error: unknown) => ({ refused: error })),
  );
}

test("a page of another port holding the cookie reads no key and calls nothing", async ({ context }) => {
  // The launch exchange alone: the browser holds the cookie, the page has not loaded yet.
  const launched = await context.request.get(program.launchUrl, { maxRedirects: 0 });
  expect(launched.status()).toBe(303);
  learnSession(program, launched);
  expect((await context.cookies(program.base)).map((c) => c.name)).toEqual([
    `quorlen_${new URL(program.origin).port}`,
  ]);

  const foreignTab = await context.newPage();
  expect(await attack(foreignTab)).toEqual({ bridge: "refused", key: null, events: "refused" });

  // The program's own page still gets the key on its first load and keeps it for reloads.
  const page = await context.newPage();
  await page.goto(program.base);
  const key = await bridgeKey(page);
  expect(key).toHaveLength(20);
  expect(await title(page)).toBe("Quorlen");
  await page.reload();
  expect(await bridgeKey(page)).toBe(key);
  expect(await title(page)).toBe("Quorlen");

  // After the page, the foreign one fares no better.
  expect(await attack(foreignTab)).toEqual({ bridge: "refused", key: null, events: "refused" });
  expect(runSql(program, "SELECT COUNT(*) FROM projects;").trim()).toBe("0");
});

test("the cookie without the key reads no event and no asset", async ({ context }) => {
  const page = await context.newPage();
  await enterProgram(page, program);
  const key = await bridgeKey(page);
  expect(key).toHaveLength(20);
  const asset = `${program.base}__quorlen__/asset/${encodeURIComponent(
    `${program.dataHome}/com.halvicor.quorlen/QuorlenData/temp/previews/none.wav`,
  )}`;
  // The browser's own requests, which carry the cookie.
  const statuses = await page.evaluate(
    async ({ asset, key }) => {
      const get = (url: string) => fetch(url).then((response) => response.status);
      return {
        events: await get("__quorlen__/events"),
        asset: await get(asset),
        // With the key the same asset is looked up: it is missing.
        assetWithKey: await get(`${asset}?key=${encodeURIComponent(key!)}`),
      };
    },
    { asset, key },
  );
  expect(statuses).toEqual({ events: 403, asset: 403, assetWithKey: 404 });
});

// A server of another user on another port of 127.0.0.1, opened in the same browser: it logs
// the cookies it is sent and tries to replace and delete the session's cookie by its name.
test("a page of another port is sent no session cookie and cannot replace or delete it", async ({ context }) => {
  const page = await context.newPage();
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  const [session] = await context.cookies(program.base);
  const name = `quorlen_${new URL(program.origin).port}`;
  expect(session.name).toBe(name);

  const received: string[] = [];
  const logger = createServer((request, response) => {
    received.push(request.headers.cookie ?? "");
    const setCookie: Record<string, string> = {
      "/replace": `${name}=x; Path=/`,
      "/delete": `${name}=; Path=/; Max-Age=0`,
      "/replace-host": `${name}=x`,
      "/delete-host": `${name}=; Max-Age=0`,
    };
    const headers: Record<string, string> = { "Content-Type": "text/html; charset=utf-8" };
    const cookie = setCookie[request.url ?? ""];
    if (cookie) headers["Set-Cookie"] = cookie;
    response.writeHead(200, headers);
    response.end("<!doctype html><title>logger</title><p>logged</p>");
  });
  await new Promise<void>((resolve) => logger.listen(0, "127.0.0.1", () => resolve()));
  const loggerOrigin = `http://127.0.0.1:${(logger.address() as AddressInfo).port}`;
  try {
    const other = await context.newPage();
    for (const path of ["/first", "/replace", "/delete", "/replace-host", "/delete-host", "/last"]) {
      await other.goto(`${loggerOrigin}${path}`);
      await other.evaluate(() => fetch("/fetched", { credentials: "include" }).then((r) => r.text()));
    }
    expect(received.length).toBeGreaterThanOrEqual(12);
    for (const cookies of received) expect(cookies).not.toContain(session.value);

    // The session's cookie is as it was, and the page's calls and reload still work.
    expect((await context.cookies(program.base)).filter((c) => c.value === session.value)).toHaveLength(1);
    expect(await title(page)).toBe("Quorlen");
    await page.reload();
    await expect(page.getByRole("navigation")).toBeVisible();
    expect(await title(page)).toBe("Quorlen");
  } finally {
    // The browser keeps connections to the logger open (and may have opened one ahead of a
    // request); close() alone would wait for them.
    logger.closeAllConnections();
    await new Promise<void>((resolve) => logger.close(() => resolve()));
  }
});

// A page of another port that stores 180 small cookies for 127.0.0.1 with one line of script
// at every visit: the browser keeps at most 180 for the host and drops the least recently
// used, the session's among them. received logs the cookies it is sent.
async function cookieFlood(context: BrowserContext, program: RunningProgram) {
  const name = `quorlen_${new URL(program.origin).port}`;
  const [session] = await context.cookies(program.base);
  expect(session.name).toBe(name);
  const received: string[] = [];
  const logger = createServer((request, response) => {
    received.push(request.headers.cookie ?? "");
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(`<!doctype html><title>logger</title><script>
      for (var i = 0; i < 180; i++) document.cookie = "qs" + String(i).padStart(3, "0") + "=1; path=/";
    </script><p>logged</p>`);
  });
  await new Promise<void>((resolve) => logger.listen(0, "127.0.0.1", () => resolve()));
  const loggerOrigin = `http://127.0.0.1:${(logger.address() as AddressInfo).port}`;
  const sessionHeld = async () =>
    (await context.cookies(program.base)).some((c) => c.name === name && c.value === session.value);
  // Renewals the program granted to any page of the context: a page asks for one only once
  // a request of its own was refused for want of the cookie.
  let renewals = 0;
  const countRenewal = (response: Response) => {
    if (response.url().endsWith("/__quorlen__/renew") && response.status() === 204) renewals += 1;
  };
  context.on("response", countRenewal);
  const others: Page[] = [];
  return {
    session,
    received,
    sessionHeld,
    // The logger's page stays open until close(): closing it brings the program's tab to the
    // front, which reads again, and that call would get the cookie back before the test's own.
    async pushOut(path: string) {
      const before = renewals;
      const other = await context.newPage();
      others.push(other);
      await other.goto(`${loggerOrigin}${path}`);
      // The browser drops the session's cookie as it stores the page's (not at once): what
      // follows is the tab getting it back. A tab that called meanwhile may have got it back
      // already, which only a renewal granted since shows.
      await expect.poll(async () => !(await sessionHeld()) || renewals > before).toBe(true);
    },
    async close() {
      context.off("response", countRenewal);
      for (const other of others) await other.close();
      logger.closeAllConnections();
      await new Promise<void>((resolve) => logger.close(() => resolve()));
    },
  };
}

// Holds the page's commands from hold() until release(): a command refused for want of the
// cookie renews it, so a call the page makes by itself (reading again as it comes to the
// front, say) would get the cookie back before the step under test.
async function commandsHeld(page: Page) {
  let gate: Promise<void> | null = null;
  let open = () => {};
  await page.route(
    (url) => url.pathname.includes("/__quorlen__/invoke/"),
    async (route) => {
      if (gate) await gate;
      await route.continue().catch(() => {}); // the page may have gone meanwhile
    },
  );
  return {
    hold() {
      gate = new Promise<void>((resolve) => (open = resolve));
    },
    release() {
      gate = null;
      open();
    },
  };
}

// The tab gets its cookie back by itself, for a call and for a reload; a tab that never had
// the key says why it cannot get in and what prevents it.
test("a page of another port that pushes the session cookie out leaves the tab working", async ({ context }) => {
  const page = await context.newPage();
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  expect(await title(page)).toBe("Quorlen");
  const flood = await cookieFlood(context, program);
  try {
    // A call: refused for want of the cookie, renewed, made again.
    await flood.pushOut("/first");
    expect(await title(page)).toBe("Quorlen");
    expect(await flood.sessionHeld()).toBe(true);

    // A reload: the no-session page renews the cookie from the tab's storage and reloads.
    const commands = await commandsHeld(page);
    commands.hold();
    await flood.pushOut("/second");
    const noSession = page.waitForResponse((r) => r.url() === program.base && r.status() === 403);
    await page.reload();
    await noSession;
    commands.release();
    await expect(page.getByRole("navigation")).toBeVisible();
    expect(await title(page)).toBe("Quorlen");
    expect(await flood.sessionHeld()).toBe(true);

    // A tab that never had the key: the words say what happened and what prevents it.
    commands.hold();
    await flood.pushOut("/third");
    const stranger = await context.newPage();
    await stranger.goto(program.base);
    await expect(stranger.getByRole("heading", { name: "This tab has no access to Quorlen" })).toBeVisible();
    await expect(stranger.getByText("other pages' cookies for 127.0.0.1 may have pushed Quorlen's out")).toBeVisible();
    await expect(stranger.getByText("Clearing this browser's cookies for the site 127.0.0.1")).toBeVisible();
    await stranger.close();
    commands.release();
    // The program's own tab is still in.
    expect(await title(page)).toBe("Quorlen");

    expect(flood.received.length).toBeGreaterThanOrEqual(3);
    for (const cookies of flood.received) expect(cookies).not.toContain(flood.session.value);
  } finally {
    await flood.close();
  }
});

// Event streams of the session, opened beside the page's with its cookie and key; the
// program keeps 16 and ends the oldest, so these end the page's.
async function openStreams(program: RunningProgram, cookie: string, key: string, count: number) {
  const url = new URL(`${program.base}__quorlen__/events?key=${encodeURIComponent(key)}`);
  const requests: ClientRequest[] = [];
  for (let i = 0; i < count; ++i) {
    await new Promise<void>((resolve, reject) => {
      const request = get(url, { headers: { Cookie: cookie } }, (response) => {
        if (response.statusCode === 200) resolve();
        else reject(new Error(`stream answered ${response.statusCode}`));
      });
      request.on("error", reject);
      requests.push(request);
    });
  }
  return () => requests.forEach((request) => request.destroy());
}

function audioOf(page: Page) {
  return page.locator("audio:not([hidden])");
}

// The event stream and the audio need the cookie as much as a call: a stream that connects
// again (the page's, ended by newer ones) and an audio element that loads its address again
// get it back, and the page hears and plays as before.
test("a page of another port that pushes the session cookie out leaves events and audio working", async ({
  context,
}) => {
  test.setTimeout(120_000);
  const page = await context.newPage();
  await enterProgram(page, program);
  await expect(page.getByRole("navigation")).toBeVisible();
  const project = await newProject(page, "Heard again");
  const jobId = await speak(page, project, "These words are heard again.");
  await expect
    .poll(() => call<unknown>(page, "get_job_audio", { request: { id: jobId } }), { timeout: 60_000 })
    .not.toBeNull();
  await page.reload();
  await expect(page.getByRole("navigation")).toBeVisible();
  const key = await bridgeKey(page);
  await page.evaluate(() => {
    const w = window as unknown as {
      heard: unknown[];
      __QUORLEN_BRIDGE__: { listen(e: string, h: (m: { payload: unknown }) => void): Promise<unknown> };
    };
    w.heard = [];
    return w.__QUORLEN_BRIDGE__.listen("probe", (message) => w.heard.push(message.payload)).then(() => {});
  });
  const flood = await cookieFlood(context, program);
  const stopped = page.getByRole("alert").filter({ hasText: en["app.stopped"] });
  let closeStreams = () => {};
  const commands = await commandsHeld(page);
  try {
    // The page's stream is ended and connects again without the cookie: refused, renewed, opened.
    commands.hold();
    await flood.pushOut("/events");
    const events = (status: number) => (r: { url(): string; status(): number }) =>
      r.url().includes("/__quorlen__/events?") && r.status() === status;
    const waiting = { timeout: 30_000 };
    const refused = page.waitForResponse(events(403), waiting);
    const renewed = page.waitForResponse((r) => r.url().endsWith("/__quorlen__/renew"), waiting);
    const reopened = page.waitForResponse(events(200), waiting);
    closeStreams = await openStreams(program, `${flood.session.name}=${flood.session.value}`, key!, 16);
    await refused;
    commands.release();
    expect((await renewed).status()).toBe(204);
    await reopened;
    await call(page, "shell:event.emit", { event: "probe", payload: { n: 1 } });
    await expect.poll(() => page.evaluate(() => (window as unknown as { heard: unknown[] }).heard)).toEqual([{ n: 1 }]);
    await expect(stopped).toHaveCount(0);

    // The project's audio: its first load waits while the cookie is pushed out, once the view
    // has made its calls (a call would get the cookie back first).
    const served: number[] = [];
    page.on("response", (response) => {
      if (!response.url().includes("/__quorlen__/asset/")) return;
      served.push(response.status());
      commands.release();
    });
    const answered = (command: string) => page.waitForResponse((r) => r.url().endsWith(`/invoke/${command}`));
    let settled: Promise<unknown> = Promise.resolve();
    await page.route(
      (url) => url.pathname.includes("/__quorlen__/asset/"),
      async (route) => {
        await settled;
        commands.hold();
        await flood.pushOut("/audio");
        await route.continue();
      },
      { times: 1 },
    );
    await page.getByRole("navigation").getByRole("button", { name: "Projects", exact: true }).click();
    settled = Promise.all(["load_project", "list_voices", "get_tts_capabilities"].map(answered));
    await page.getByRole("button", { name: "Heard again" }).click();
    await expect.poll(() => audioOf(page).evaluate((a: HTMLAudioElement) => a.readyState)).toBeGreaterThanOrEqual(2);
    await expect(page.getByText(en["error.generic"])).toHaveCount(0);
    expect(served[0]).toBe(403);
    expect(served.slice(1).every((status) => status === 200 || status === 206)).toBe(true);
    expect(await flood.sessionHeld()).toBe(true);
    await audioOf(page).evaluate((a: HTMLAudioElement) => {
      a.muted = true;
      return a.play();
    });
    await expect.poll(() => audioOf(page).evaluate((a: HTMLAudioElement) => a.currentTime)).toBeGreaterThan(0);
    await expect(stopped).toHaveCount(0);
    for (const cookies of flood.received) expect(cookies).not.toContain(flood.session.value);
  } finally {
    closeStreams();
    await flood.close();
  }
});
