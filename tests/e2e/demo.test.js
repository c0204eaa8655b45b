// The demo on a fresh machine: the real program under `--serve` in an empty home, no
// mailbox, no API key, no network. One click on "用示例邮件试一试" chooses the demo
// folder beside the program, a range that covers it and a fresh save folder under the
// documents, runs the whole job and shows the results.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readdirSync, statSync } from "node:fs";
import path from "node:path";
import { artifactsDir, launchBrowser, makeHome, startServer, waitFor } from "./support/harness.js";

function filesBelow(dir) {
  const out = [];
  if (!existsSync(dir)) return out;
  for (const name of readdirSync(dir)) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) out.push(...filesBelow(full).map((rel) => path.join(name, rel)));
    else out.push(name);
  }
  return out;
}

describe("the demo run", () => {
  let home;
  let server;
  let browser;

  before(async () => {
    home = makeHome();
    server = await startServer({ home: home.home });
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    if (home) home.remove();
  });

  it("files the demo invoices with uniform names and pairs the ride and the hotel, offline", async () => {
    const context = await browser.newContext({ viewport: { width: 1360, height: 900 }, locale: "zh-CN" });
    const page = await context.newPage();
    const problems = [];
    page.on("request", (request) => {
      if (!request.url().startsWith(server.origin)) problems.push(`foreign request: ${request.url()}`);
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    page.on("console", (message) => {
      if (message.type() === "error") problems.push(`console: ${message.text()}`);
    });
    await page.goto(server.url);
    await page.waitForSelector("body[data-ready='true']", { timeout: 30_000 });

    // No mailbox is set: the demo is offered, and the folder choice is there too.
    await page.waitForSelector("#demoRunButton:not(.hidden)");
    await page.click("#mailSourceChoice button[data-source='folder']");
    await page.waitForSelector("#mailFolderField:not(.hidden)");
    assert.ok(await page.isHidden("#emailInput"));
    await page.click("#mailSourceChoice button[data-source='imap']");
    assert.ok(await page.isVisible("#emailInput"));

    await page.click("#demoRunButton");
    await waitFor(async () => (await page.getAttribute("#runStateBadge", "data-state")) === "completed",
      "the demo run to complete", 120_000);

    const save = await page.inputValue("#savePathInput");
    assert.ok(save.startsWith(path.join(home.home, "Documents", "Tallywick 示例")), save);
    assert.equal(await page.inputValue("#dateFromInput"), "2025-09-01");
    assert.equal(await page.inputValue("#dateToInput"), "2025-09-30");
    const settings = (await server.call("load_user_settings")).body.settings;
    assert.equal(settings.mail_source, "folder");
    assert.ok(settings.mail_folder_path.endsWith(path.join("bin", "demo-mail")), settings.mail_folder_path);

    const results = (await server.call("get_results")).body;
    const filed = results.successInvoices.map((entry) => path.relative(save, entry.path)).sort();
    const onDisk = filesBelow(save).filter((name) => name.endsWith(".pdf")).sort();
    for (const name of filed) assert.ok(onDisk.includes(name), `${name} is on disk`);
    // Every demo invoice is filed under a uniform name in its type's folder.
    const invoices = filed.filter((name) => /(餐饮|打车|住宿)/.test(name));
    assert.ok(invoices.length >= 6, JSON.stringify(filed));
    for (const name of invoices) assert.match(path.basename(name), /^\d{8}_/, name);
    // The ride's itinerary and the hotel's folio are filed with their invoices.
    assert.ok(onDisk.some((name) => name.includes("行程")), JSON.stringify(onDisk));
    assert.ok(onDisk.some((name) => name.includes("水单")), JSON.stringify(onDisk));

    await page.waitForSelector("#successList .result-row");
    await page.screenshot({ path: path.join(artifactsDir(), "demo-results.png") });
    assert.deepEqual(problems, []);
    await context.close();
  });
});
