// The demo on a fresh machine: the real program under `--serve` in an empty home, no
// mailbox, no API key, no network. One click on "用示例邮件试一试" chooses the demo
// folder beside the program, a range that covers it and a fresh save folder under the
// documents, runs the whole job and shows the results.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import path from "node:path";
import { artifactsDir, launchBrowser, makeHome, startServer, waitFor } from "./support/harness.js";

export const DEMO_FILED = [
  "餐饮/20250905_餐饮_88.00_杭州西湖食府餐饮管理有限公司.pdf",
  "餐饮/20250915_餐饮_120.00_上海静安咖啡有限公司.pdf",
  "餐饮/20250915_餐饮_66.00_上海浦东小馆餐饮有限公司.pdf",
  "餐饮/20250920_餐饮_168.00_上海会议餐厅管理有限公司.pdf",
  "住宿发票/20250912-住宿-01-发票_1288.00元.pdf",
  "住宿发票/20250912-住宿-01-水单_1288.00元.pdf",
  "打车/0908-滴滴-01-发票_35.50元.pdf",
  "打车/0908-滴滴-01-行程单_35.50元.pdf",
];

// mboxrd of the folder's .eml files: an envelope line each, ">*From " lines quoted once
// more, LF line ends.
function mboxOf(folder) {
  let out = "";
  for (const name of readdirSync(folder).filter((n) => n.endsWith(".eml")).sort()) {
    out += "From demo@tallywick.invalid Sat Sep 20 14:20:00 2025\n";
    for (const line of readFileSync(path.join(folder, name), "latin1").split(/\r?\n/)) {
      out += (/^>*From /.test(line) ? ">" : "") + line + "\n";
    }
    out += "\n";
  }
  return out;
}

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
    // A folder run asks for the folder, not for the mailbox's credentials.
    await page.click("#startButton");
    await page.waitForSelector(".toast.bad >> text=请先选择本地邮件文件夹或 mbox 文件");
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

    // Every demo invoice is filed under its uniform name in its type's folder; the ride
    // and the hotel are filed as pairs with their itinerary and folio.
    const onDisk = filesBelow(save).filter((name) => name.endsWith(".pdf")).sort();
    assert.deepEqual(onDisk, [...DEMO_FILED].sort());
    const results = (await server.call("get_results")).body;
    assert.deepEqual(results.successInvoices.map((entry) => path.relative(save, entry.path)).sort(), [...DEMO_FILED].sort());
    assert.equal(results.errorInvoices.length, 0);

    await page.waitForSelector("#successList .result-row");
    // The picture shows the finished bar and no passing notices.
    await waitFor(() => page.evaluate(() => {
      const fill = document.getElementById("progressFill").getBoundingClientRect().width;
      const track = document.getElementById("progressBar").getBoundingClientRect().width;
      return Math.abs(fill - track) < 1 && document.querySelectorAll(".toast").length === 0;
    }), "the full progress bar and no notices", 20_000);
    await page.screenshot({ path: path.join(artifactsDir(), "demo-results.png") });
    assert.deepEqual(problems, []);

    // The same messages as one mbox file, typed into the folder field: the same documents.
    const mbox = path.join(home.root, "demo.mbox");
    writeFileSync(mbox, mboxOf(settings.mail_folder_path), "latin1");
    const second = path.join(home.root, "from-mbox");
    await page.fill("#mailFolderInput", mbox);
    await page.fill("#savePathInput", second);
    await page.click("#startButton");
    // The second run is admitted once the results name its folder; the state was reset then.
    await waitFor(async () => {
      const results = (await server.call("get_results")).body;
      const progress = (await server.call("get_progress")).body;
      return results.output_path === second && progress.run_state === "completed";
    }, "the mbox run to complete", 120_000);
    assert.deepEqual(filesBelow(second).filter((name) => name.endsWith(".pdf")).sort(), [...DEMO_FILED].sort());
    assert.deepEqual(problems, []);
    await context.close();
  });
});
