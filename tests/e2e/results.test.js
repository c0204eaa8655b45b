// The results area in real Chromium against the real application object and bridge,
// with a run of 500 filed and 40 held documents played into the store while the page
// polls (tallywick_results_fixture). The system opener is a script that records what
// it was asked to open.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, realpathSync, writeFileSync } from "node:fs";
import path from "node:path";
import { artifactsDir, launchBrowser, makeHome, startServer, waitFor } from "./support/harness.js";

const CATEGORIES = ["餐饮", "打车", "火车票", "住宿", "办公用品"];
const HOSTILE = "=HYPERLINK(\"http://evil.example/x\",\"点我\")<img src=x onerror=\"window.__pwned=1\">";
const HELD_KINDS = ["manual", "retained", "processing"];

function fixtureProgram() {
  const bin = process.env.TALLYWICK_RESULTS_FIXTURE;
  if (!bin || !existsSync(bin)) throw new Error(`TALLYWICK_RESULTS_FIXTURE does not name the fixture: ${bin}`);
  return bin;
}

// Amounts in whole cents, so the expected totals are exact.
function cents(n) {
  return n % 50 === 0 ? null : 1000 + ((n * 137) % 9000);
}

function amountText(c) {
  return c === null ? "¥ ---" : `¥ ${Math.floor(c / 100)}.${String(c % 100).padStart(2, "0")}`;
}

function filedEntry(n, save) {
  const category = CATEGORIES[n % CATEGORIES.length];
  const date = `202603${String(1 + (n % 28)).padStart(2, "0")}`;
  const merchant = n === 7 ? HOSTILE : `城南商户${n}号有限公司`;
  return {
    id: `inv_${n}`, date, amount: amountText(cents(n)), category, merchant,
    path: path.join(save, category, `${date}_商户${n}_${n}.pdf`),
  };
}

function heldEntry(n, save) {
  const kind = HELD_KINDS[n % 3];
  if (kind === "manual") {
    return { id: `inv_m${n}`, date: "---", amount: "---", category: "人工复核", merchant: "低置信度候选",
      path: path.join(save, "待人工复核", `scan_${n}.pdf`), name: `scan_${n}.pdf`, artifact_kind: "manual_check",
      sColor: "bg-yellow-500", status: "待人工复核", reason: "AMOUNT_MISMATCH", rColor: "text-amber-600" };
  }
  if (kind === "retained") {
    return { id: `inv_r${n}`, date: "20260305", amount: "¥ 12.00", category: "保留记录", merchant: "未知开票方",
      path: path.join(save, "_audit_retention", "model_rejected", `notice_${n}.png`), name: `notice_${n}.png`,
      artifact_kind: "retention", sColor: "bg-yellow-500", status: "已保全待确认", reason: "模型判定为非票据，原件已保全",
      rColor: "text-amber-600" };
  }
  return { id: `inv_p${n}`, date: "---", amount: "---", category: "链接发票", merchant: "未知开票方",
    path: `https://fp.example.cn/d?id=${n}`, name: `链接 ${n}`, status: "失败", reason: "URL_PAGE_TIMEOUT",
    sColor: "bg-red-500", rColor: "text-error" };
}

function range(from, to) {
  return Array.from({ length: to - from }, (_, i) => from + i);
}

describe("the results area of a run", () => {
  let home;
  let server;
  let browser;
  let save;
  let openedLog;

  before(async () => {
    home = makeHome();
    save = path.join(home.root, "桌面", "发票整理");
    mkdirSync(save, { recursive: true });
    save = realpathSync(save);
    const binDir = path.join(home.root, "bin dir");
    mkdirSync(binDir, { recursive: true });
    const recorder = path.join(binDir, "recorder");
    openedLog = path.join(binDir, "opened.log");
    writeFileSync(recorder, `#!/bin/sh\nprintf '%s|%s\\n' "$#" "$1" >> "${openedLog}"\n`);
    chmodSync(recorder, 0o755);
    server = await startServer({ home: home.home,
      command: [fixtureProgram(), process.env.TW_TEMPLATES, save, recorder] });
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    if (home) home.remove();
  });

  function opened() {
    return existsSync(openedLog) ? readFileSync(openedLog, "utf8").trim().split("\n") : [];
  }

  async function step(change) {
    const answer = await server.call("fixture_step", change);
    assert.equal(answer.status, 200, JSON.stringify(answer.body));
  }

  // The row under a point near the top of the visible list.
  function rowAtTop(page) {
    return page.evaluate(() => {
      const list = document.getElementById("successList");
      const box = list.getBoundingClientRect();
      const row = document.elementFromPoint(box.left + 120, box.top + 60)?.closest(".result-row");
      return row ? row.querySelector(".result-sub").textContent : null;
    });
  }

  it("fills while the run goes, keeps its rows and scroll, then shows groups, totals and buttons", async (t) => {
    assert.equal((await server.call("fixture_begin")).status, 200);
    await step({ progress: 30, status_text: "正在解析发票 (0/500)", stats: { emails: 120 }, log: "开始解析" });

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

    // The progress area moves during extraction and archiving.
    await waitFor(async () => (await page.textContent("#statusText")) === "正在解析发票 (0/500)", "extraction status");
    assert.equal(await page.getAttribute("#progressBar", "aria-valuenow"), "30");
    assert.equal(await page.textContent("#statEmails"), "120");

    const filed = range(0, 500).map((n) => filedEntry(n, save));
    const held = range(0, 40).map((n) => heldEntry(n, save));
    await step({ filed: filed.slice(0, 200), held: held.slice(0, 12), progress: 62, status_text: "正在归档 (200/500)",
      stats: { invoices: 200, errors: 12 } });
    await waitFor(async () => (await page.textContent("#successCount")) === "200", "the first 200 rows");
    assert.equal(await page.getAttribute("#progressBar", "aria-valuenow"), "62");
    assert.equal(await page.textContent("#statInvoices"), "200");
    assert.equal(await page.textContent("#statusText"), "正在归档 (200/500)");

    // The reader scrolls into the list; later rows must not rebuild it nor move it.
    await page.evaluate(() => {
      document.querySelector("#successList .result-row").__kept = true;
      document.getElementById("successList").scrollTop = 2400;
    });
    await page.waitForTimeout(200);
    const before = await rowAtTop(page);
    assert.ok(before, "a row at the top of the scrolled list");

    await step({ filed: filed.slice(200), held: held.slice(12), progress: 90, status_text: "正在归档 (500/500)",
      stats: { invoices: 500, errors: 40 } });
    await waitFor(async () => (await page.textContent("#successCount")) === "500", "all 500 rows");
    assert.equal(await page.textContent("#errorCount"), "40");
    assert.equal(await page.evaluate(() => document.querySelector("#successList .result-row").__kept), true);
    assert.equal(await rowAtTop(page), before);

    await server.call("fixture_finish", "处理完成");
    await waitFor(async () => (await page.textContent("#runStateBadge")) === "已完成", "the completed run");
    await page.evaluate(() => { document.getElementById("successList").scrollTop = 0; });

    // The same answer again changes nothing in the lists; the times are for the record.
    const render = await page.evaluate(async () => {
      const results = await callApi("get_results");
      let added = 0;
      const observer = new MutationObserver((records) => {
        for (const record of records) added += record.addedNodes.length;
      });
      for (const id of ["successList", "errorList"]) {
        observer.observe(document.getElementById(id), { childList: true, subtree: true, characterData: true });
      }
      const t0 = performance.now();
      renderResults(results);
      void document.body.offsetHeight;
      const again = performance.now() - t0;
      await new Promise((resolve) => setTimeout(resolve, 0));
      const unchanged = added;
      observer.disconnect();
      resetResultsView();
      const t1 = performance.now();
      renderResults(results);
      void document.body.offsetHeight;
      const full = performance.now() - t1;
      return { unchanged, again, full };
    });
    assert.equal(render.unchanged, 0);
    t.diagnostic(`540 rows: first render with layout ${render.full.toFixed(1)} ms, unchanged refresh ${render.again.toFixed(1)} ms`);

    // Filed documents by category, in code-point order, with exact totals.
    const expected = new Map();
    for (const [n, entry] of filed.entries()) {
      const item = expected.get(entry.category) || { count: 0, cents: 0 };
      item.count += 1;
      item.cents += cents(n) || 0;
      expected.set(entry.category, item);
    }
    const categories = [...expected.keys()].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    const money = (c) => `¥ ${Math.floor(c / 100)}.${String(c % 100).padStart(2, "0")}`;
    const groups = await page.$$eval("#successList .result-group", (nodes) => nodes.map((node) => ({
      title: node.querySelector(".group-title").textContent,
      count: node.querySelector(".group-count").textContent,
      total: node.querySelector(".group-total").textContent,
      rows: node.querySelectorAll(".result-row").length,
    })));
    assert.deepEqual(groups, categories.map((category) => ({
      title: category, count: `${expected.get(category).count} 张`, total: money(expected.get(category).cents),
      rows: expected.get(category).count,
    })));
    const allCents = [...expected.values()].reduce((sum, item) => sum + item.cents, 0);
    assert.equal(await page.textContent("#sumTotal"), money(allCents));
    assert.equal(await page.textContent("#sumFiled"), "500");

    // Held documents in their groups, in order of first appearance, with status and reason.
    const heldGroups = await page.$$eval("#errorList .result-group", (nodes) => nodes.map((node) => ({
      title: node.querySelector(".group-title").textContent,
      count: node.querySelector(".group-count").textContent,
      tags: [...new Set([...node.querySelectorAll(".result-tag")].map((tag) => tag.textContent))],
      reasons: [...new Set([...node.querySelectorAll(".result-sub")].map((sub) => sub.textContent))],
    })));
    assert.deepEqual(heldGroups, [
      { title: "待人工复核", count: "14 项", tags: ["待人工复核"], reasons: ["AMOUNT_MISMATCH"] },
      { title: "保留记录", count: "13 项", tags: ["已保全待确认"], reasons: ["模型判定为非票据，原件已保全"] },
      { title: "真实处理异常", count: "13 项", tags: ["失败"], reasons: ["URL_PAGE_TIMEOUT"] },
    ]);
    assert.equal(await page.textContent("#sumManual"), "14");
    assert.equal(await page.textContent("#sumRetained"), "13");
    assert.equal(await page.textContent("#sumProcessing"), "13");

    // Strangers' texts stay text.
    assert.ok((await page.textContent("#successList")).includes(HOSTILE));
    assert.equal(await page.$$eval("#successList img, #errorList img", (nodes) => nodes.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    // The bar has finished growing to its full width before the picture is taken.
    await waitFor(() => page.evaluate(() => {
      const fill = document.getElementById("progressFill").getBoundingClientRect().width;
      const track = document.getElementById("progressBar").getBoundingClientRect().width;
      return Math.abs(fill - track) < 1;
    }), "the full progress bar");
    await page.screenshot({ path: path.join(artifactsDir(), "results-filed.png") });

    // A filed document opens with the system's application.
    const document3 = filed[3];
    mkdirSync(path.dirname(document3.path), { recursive: true });
    writeFileSync(document3.path, "%PDF-1.4\n");
    await page.click(`#successList .result-row[data-path="${document3.path}"]`);
    await page.waitForSelector(".toast.good >> text=已在外部程序中打开文件");
    await waitFor(() => opened().includes(`1|${document3.path}`), "the opener for the filed document");

    // Held documents: a review copy opens, a link's row offers nothing to open.
    await page.click(".tab[data-tab='errors']");
    await page.waitForSelector("#errorList:not(.hidden)");
    await page.screenshot({ path: path.join(artifactsDir(), "results-held.png") });
    const review = held[0];
    mkdirSync(path.dirname(review.path), { recursive: true });
    writeFileSync(review.path, "%PDF-1.4\n");
    await page.click(`#errorList .result-row[data-path="${review.path}"]`);
    await waitFor(() => opened().includes(`1|${review.path}`), "the opener for the review copy");
    const linkRows = await page.$$eval("#errorList .result-group[data-group='group:processing_error'] .result-row",
      (rows) => rows.filter((row) => row.dataset.path !== undefined).length);
    assert.equal(linkRows, 0);

    // The export writes a workbook into the save folder that an independent reader opens.
    await page.click("#exportButton");
    await page.waitForSelector(".toast.good >> text=结果明细已导出");
    await page.waitForSelector("#exportLine:not(.hidden)");
    const exported = readdirSync(save).filter((name) => /^结果明细_\d{8}_\d{6}(_\d+)?\.xlsx$/.test(name));
    assert.equal(exported.length, 1);
    const book = JSON.parse(execFileSync("/usr/bin/python3",
      [path.join(process.env.TW_SOURCE_DIR, "tests/app/read_workbook.py"), path.join(save, exported[0])],
      { encoding: "utf8" }));
    assert.equal(book.rows["成功明细"].length, 501);
    assert.deepEqual(book.rows["成功明细"][8][2], ["s", HOSTILE]);
    assert.equal(book.rows["异常记录"].length, 41);
    const sheetTotals = book.rows["分类汇总"].slice(1).map((row) => [row[0][1], row[1][1], Math.round(row[2][1] * 100)]);
    assert.deepEqual(sheetTotals, categories.map((c) => [c, expected.get(c).count, expected.get(c).cents]));

    // The open buttons reach the opener with the run's own paths.
    await page.click("#exportPathButton");
    await waitFor(() => opened().includes(`1|${path.join(save, exported[0])}`), "the opener for the export");
    await page.click("#openOutputButton");
    await waitFor(() => opened().includes(`1|${save}`), "the opener for the save folder");
    await page.click("#openManualButton");
    await waitFor(() => opened().includes(`1|${path.join(save, "待人工复核")}`), "the opener for the review folder");

    assert.deepEqual(problems, []);
    await context.close();
  });

  it("refuses to open what lies outside the run's output, with a clear message", async () => {
    const outside = path.join(home.root, "elsewhere.pdf");
    writeFileSync(outside, "%PDF-1.4\n");
    const before = opened().length;
    const answer = await server.call("view_invoice", outside);
    assert.equal(answer.body.success, false);
    assert.match(answer.body.message, /^只能打开本次保存位置/);
    const desktop = path.join(save, "餐饮", "run.desktop");
    mkdirSync(path.dirname(desktop), { recursive: true });
    writeFileSync(desktop, "[Desktop Entry]\nExec=sh\n");
    assert.match((await server.call("view_invoice", desktop)).body.message, /^只能打开发票文件/);
    assert.match((await server.call("open_folder", home.root)).body.message, /^只能打开本次保存位置/);
    assert.equal(opened().length, before);
  });
});
