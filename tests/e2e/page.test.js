// The page in real Chromium against the real program (`tallywick --serve`).
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import {
  artifactsDir, launchBrowser, makeHome, startServer, waitFor,
} from "./support/harness.js";

function logEntries(count) {
  const colors = ["text-blue-400", "text-emerald-400", "text-amber-600", "text-yellow-400", "text-error"];
  const types = ["运行", "信息", "停止", "拦截:", "ERROR"];
  return Array.from({ length: count }, (_, i) => ({
    time: `[09:05:${String(i).padStart(2, "0")}]`,
    type: types[i % types.length],
    color: colors[i % colors.length],
    msg: `第 ${i + 1} 封邮件：已读取附件`,
  }));
}

function snapshot(overrides) {
  return {
    progress: 0,
    status_text: "等待任务开始...",
    logs: [],
    new_categories: [],
    stats: { emails: 0, invoices: 0, errors: 0 },
    is_running: false,
    run_state: "idle",
    last_error: "",
    stop_requested: false,
    can_stop: false,
    quota_exhausted: false,
    quota_message: "",
    build_identity: { build_label: "desktop-release", source_revision: "0123456789abcdef0123456789abcdef01234567" },
    raw_date_range: "",
    imap_query_range: "",
    ...overrides,
  };
}

describe("the page served by tallywick --serve", () => {
  let home;
  let server;
  let browser;

  before(async () => {
    home = makeHome();
    // A run context in the inherited environment must not turn this into a controlled run.
    const contextFile = path.join(home.root, "inherited-context.json");
    writeFileSync(contextFile, JSON.stringify({ run_root: path.join(home.root, "run"), locked_email: "locked@qq.com" }));
    server = await startServer({ home: home.home, env: { TALLYWICK_RUN_CONTEXT_PATH: contextFile } });
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) {
      await server.stop();
      assert.equal(server.stdoutLines.length, 1, `standard output: ${server.stdoutLines.join("\n")}`);
    }
    if (home) home.remove();
  });

  async function openPage(setup) {
    const context = await browser.newContext({ viewport: { width: 1360, height: 840 }, locale: "zh-CN" });
    const page = await context.newPage();
    const problems = [];
    page.on("requestfailed", (request) => problems.push(`failed: ${request.url()} ${request.failure()?.errorText}`));
    page.on("response", (response) => {
      if (response.status() >= 400) problems.push(`status ${response.status()}: ${response.url()}`);
    });
    page.on("request", (request) => {
      if (!request.url().startsWith(server.origin)) problems.push(`foreign request: ${request.url()}`);
    });
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    page.on("console", (message) => {
      if (message.type() === "error") problems.push(`console: ${message.text()}`);
    });
    if (setup) await setup(page);
    await page.goto(server.url);
    await page.waitForSelector("body[data-ready='true']", { timeout: 30_000 });
    return { context, page, problems };
  }

  it("loads with every request answered and nothing from the network", async () => {
    const { context, page, problems } = await openPage();
    assert.deepEqual(problems, []);
    assert.equal(await page.title(), "Tallywick");
    assert.match(await page.textContent("#appSubtitle"), /^票鹊/);
    assert.equal(await page.textContent("#statusText"), "等待任务开始...");
    // Not a controlled run: the inherited run-context variable was ignored.
    assert.equal(await page.isVisible("#controlledChip"), false);
    assert.equal(await page.$eval("#emailInput", (input) => input.readOnly), false);
    assert.equal(await page.$eval("#emailInput", (input) => input.value), "");
    assert.equal(await page.$$eval(".window-drag-region", (nodes) => nodes.length), 1);
    await context.close();
  });

  it("round-trips the settings through the form without keeping secrets in the page", async () => {
    const savePath = path.join(home.root, "发票 输出");
    let { context, page, problems } = await openPage();
    await page.fill("#emailInput", "zhang.san@163.com");
    await page.fill("#authCodeInput", "AUTHCODE-7781");
    await page.fill("#apiKeyInput", "glm-key-0123456789");
    await page.fill("#companyInput", "星河科技");
    await page.click("#imapAdvanced summary");
    await page.fill("#imapHostInput", "imap.corp.example");
    await page.fill("#imapPortInput", "9993");
    await page.fill("#savePathInput", savePath);
    await page.click("#quickRange button[data-range='custom']");
    await page.fill("#dateFromInput", "2026-03-01");
    await page.fill("#dateToInput", "2026-03-31");
    await page.click("#saveSettingsButton");
    await page.waitForSelector(".toast.good >> text=设置已保存");
    const storage = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.equal(storage, "{}{}");
    assert.deepEqual(problems, []);
    await context.close();

    // The file holds references, never the secrets themselves.
    const settingsFile = path.join(home.home, "AppData/Roaming/Tallywick/user_settings.json");
    const onDisk = readFileSync(settingsFile, "utf8");
    assert.ok(onDisk.includes("zhang.san@163.com"));
    assert.ok(!onDisk.includes("AUTHCODE-7781"));
    assert.ok(!onDisk.includes("glm-key-0123456789"));

    ({ context, page, problems } = await openPage());
    const values = await page.evaluate(() => Object.fromEntries(
      ["emailInput", "authCodeInput", "apiKeyInput", "companyInput", "savePathInput", "dateFromInput", "dateToInput"]
        .map((id) => [id, document.getElementById(id).value])));
    assert.deepEqual(values, {
      emailInput: "zhang.san@163.com",
      authCodeInput: "AUTHCODE-7781",
      apiKeyInput: "glm-key-0123456789",
      companyInput: "星河科技",
      savePathInput: savePath,
      dateFromInput: "2026-03-01",
      dateToInput: "2026-03-31",
    });
    assert.equal(await page.getAttribute("#quickRange button[data-range='custom']", "aria-checked"), "true");
    assert.equal(await page.isChecked("#rememberInput"), true);
    assert.equal(await page.inputValue("#imapHostInput"), "imap.corp.example");
    assert.equal(await page.inputValue("#imapPortInput"), "9993");
    assert.equal(await page.$eval("#imapAdvanced", (node) => node.open), true);

    // Not remembering overwrites what was stored with empty defaults.
    await page.click(".switch");
    await page.click("#saveSettingsButton");
    await page.waitForSelector(".toast.good >> text=设置已保存");
    await context.close();
    ({ context, page, problems } = await openPage());
    assert.equal(await page.inputValue("#authCodeInput"), "");
    assert.equal(await page.inputValue("#apiKeyInput"), "");
    assert.equal(await page.inputValue("#emailInput"), "");
    assert.equal(await page.isChecked("#rememberInput"), false);
    // The mail server is no secret and stays, or a company mailbox could not log in.
    assert.equal(await page.inputValue("#imapHostInput"), "imap.corp.example");
    assert.equal(await page.getAttribute("#quickRange button[data-range='last_30_days']", "aria-checked"), "true");
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("renders a run's snapshot, its live log and results, with mail texts as plain text", async () => {
    const hostile = "<img src=x onerror=\"window.__pwned = 1\">发票.pdf";
    const polls = [
      snapshot({
        progress: 62, status_text: "正在解析发票 (7/12)...", run_state: "running", is_running: true, can_stop: true,
        stats: { emails: 34, invoices: 7, errors: 2 }, logs: logEntries(20),
        raw_date_range: "2026-03-01 -> 2026-03-31", imap_query_range: "SINCE 01-Mar-2026 / BEFORE 01-Apr-2026",
      }),
      snapshot({
        progress: 78, status_text: "正在归档...", run_state: "running", is_running: true, can_stop: true,
        stats: { emails: 34, invoices: 9, errors: 2 },
        logs: [...logEntries(20).slice(5), { time: "[09:06:00]", type: "拦截:", color: "text-yellow-400", msg: hostile },
          { time: "[09:06:01]", type: "信息", color: "evil class\" onclick=\"x", msg: "样式名不合规的行" }],
        raw_date_range: "2026-03-01 -> 2026-03-31", imap_query_range: "SINCE 01-Mar-2026 / BEFORE 01-Apr-2026",
      }),
      snapshot({
        progress: 100, status_text: "处理完成", run_state: "completed", stats: { emails: 34, invoices: 9, errors: 2 },
        logs: [{ time: "[09:06:05]", type: "完成", color: "text-emerald-400", msg: "任务完成，共归档 9 张发票" }],
        raw_date_range: "2026-03-01 -> 2026-03-31", imap_query_range: "SINCE 01-Mar-2026 / BEFORE 01-Apr-2026",
      }),
    ];
    let next = 0; // the snapshot the next poll gets; held at the first until released
    let hold = true;
    const results = {
      successInvoices: [
        { id: "1", date: "2026-03-02", amount: "¥ 128.50", category: "打车", merchant: hostile, path: "/out/打车/a.pdf" },
        { id: "2", date: "2026-03-05", amount: "¥ 553.00", category: "火车票", merchant: "中国铁路", path: "/out/火车票/b.pdf" },
      ],
      errorInvoices: [],
      groupedErrorInvoices: [{ key: "manual_review", label: "待人工复核", count: 1, items: [
        { name: "scan.png", reason: "AMOUNT_MISMATCH", status: "待人工复核", groupKey: "manual_review", date: "---", amount: "" },
      ] }],
    };
    const { context, page, problems } = await openPage(async (page) => {
      await page.route("**/api/get_progress", async (route) => {
        // The poll at load sees the run already going; once released, it moves on.
        const body = polls[Math.min(next, polls.length - 1)];
        if (!hold) next += 1;
        await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
      });
      await page.route("**/api/get_results", (route) =>
        route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(results) }));
    });

    await waitFor(async () => (await page.textContent("#statusText")) === "正在解析发票 (7/12)...", "the first snapshot");
    assert.equal(await page.getAttribute("#progressBar", "aria-valuenow"), "62");
    assert.equal(await page.textContent("#progressValue"), "62%");
    assert.equal(await page.textContent("#statEmails"), "34");
    assert.equal(await page.textContent("#runStateBadge"), "运行中");
    assert.equal(await page.isEnabled("#stopButton"), true);
    assert.equal(await page.isEnabled("#startButton"), false);
    assert.equal(await page.$$eval("#logView .log-line", (lines) => lines.length), 20);
    assert.ok((await page.textContent("#rangeLine")).includes("SINCE 01-Mar-2026 / BEFORE 01-Apr-2026"));

    hold = false;
    await waitFor(async () => (await page.textContent("#statusText")) === "处理完成", "the completed snapshot");
    // The poll carries the newest twenty lines; the page keeps every line it has seen, once.
    const lines = await page.$$eval("#logView .log-line", (nodes) => nodes.map((n) => ({
      text: n.querySelector(".log-msg").textContent, className: n.className })));
    assert.equal(lines.length, 23);
    assert.equal(lines[20].text, hostile);
    assert.equal(lines[20].className, "log-line text-yellow-400");
    assert.equal(lines[21].className, "log-line text-slate-700");
    assert.equal(await page.$$eval("#logView img, #successList img", (nodes) => nodes.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.textContent("#runStateBadge"), "已完成");
    assert.equal(await page.isEnabled("#startButton"), true);
    assert.equal(await page.isEnabled("#stopButton"), false);

    await waitFor(async () => (await page.textContent("#successCount")) === "2", "the results");
    assert.equal(await page.textContent("#errorCount"), "1");
    assert.ok((await page.textContent("#successList")).includes(hostile));

    // The bar has finished growing to its full width before the picture is taken.
    await waitFor(() => page.evaluate(() => {
      const fill = document.getElementById("progressFill").getBoundingClientRect().width;
      const track = document.getElementById("progressBar").getBoundingClientRect().width;
      return Math.abs(fill - track) < 1;
    }), "the full progress bar");
    const shot = path.join(artifactsDir(), "page-run-completed.png");
    await page.screenshot({ path: shot });
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("keeps a log cleared during a run clear: only lines written after it appear", async () => {
    let polls = 0;
    let logs = logEntries(20);
    const { context, page, problems } = await openPage(async (page) => {
      await page.route("**/api/get_progress", async (route) => {
        polls += 1;
        const body = snapshot({ progress: 40, status_text: "正在扫描邮件...", run_state: "running", is_running: true,
          can_stop: true, logs });
        await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(body) });
      });
    });
    await waitFor(async () => (await page.$$eval("#logView .log-line", (n) => n.length)) === 20, "the first lines");
    await page.click("#clearLogButton");
    const seen = polls;
    await waitFor(() => polls >= seen + 2, "two polls after the clear");
    assert.equal(await page.$$eval("#logView .log-line", (n) => n.length), 0);
    assert.equal(await page.isVisible("#logEmpty"), true);

    logs = [...logs.slice(1), { time: "[09:07:00]", type: "信息", color: "text-blue-400", msg: "清空之后的新行" }];
    await waitFor(async () => (await page.$$eval("#logView .log-line", (n) => n.length)) > 0, "the new line");
    const shown = await page.$$eval("#logView .log-msg", (nodes) => nodes.map((n) => n.textContent));
    assert.deepEqual(shown, ["清空之后的新行"]);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows a refused start's state in the progress area, beyond the passing toast", async () => {
    let refused = false;
    const { context, page, problems } = await openPage(async (page) => {
      await page.route("**/api/get_progress", (route) => route.fulfill({ status: 200, contentType: "application/json",
        body: JSON.stringify(refused
          ? snapshot({ progress: 5, status_text: "任务失败", run_state: "failed",
            last_error: "后台任务启动失败 [WORKER_START_FAILED]" })
          : snapshot({})) }));
      await page.route("**/api/start_processing", async (route) => {
        refused = true;
        await route.fulfill({ status: 200, contentType: "application/json",
          body: JSON.stringify({ success: false, message: "后台任务启动失败" }) });
      });
    });
    await page.fill("#emailInput", "wang.wu@qq.com");
    await page.fill("#authCodeInput", "CODE-2");
    await page.fill("#apiKeyInput", "key-abcdef");
    await page.click("#rememberInput + .switch-track");
    await page.click("#startButton");
    await page.waitForSelector(".toast.bad >> text=后台任务启动失败");
    await page.waitForSelector("#errorNotice:not(.hidden)");
    assert.equal(await page.textContent("#errorNotice"), "后台任务启动失败 [WORKER_START_FAILED]");
    assert.equal(await page.textContent("#runStateBadge"), "失败");
    assert.equal(await page.isEnabled("#startButton"), true);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("shows the results of a run that ended before the page was opened", async () => {
    const { context, page, problems } = await openPage(async (page) => {
      await page.route("**/api/get_progress", (route) => route.fulfill({ status: 200, contentType: "application/json",
        body: JSON.stringify(snapshot({ progress: 100, status_text: "处理完成", run_state: "completed",
          stats: { emails: 3, invoices: 1, errors: 0 } })) }));
      await page.route("**/api/get_results", (route) => route.fulfill({ status: 200, contentType: "application/json",
        body: JSON.stringify({ successInvoices: [{ date: "2026-03-09", amount: "¥ 66.00", category: "餐饮",
          merchant: "南城小馆", path: "/out/餐饮/c.pdf" }], errorInvoices: [], groupedErrorInvoices: [] }) }));
    });
    await waitFor(async () => (await page.textContent("#successCount")) === "1", "the earlier run's results");
    assert.ok((await page.textContent("#successList")).includes("南城小馆"));
    assert.deepEqual(problems, []);
    await context.close();
  });

  it("answers the window buttons as for a program without a window", async () => {
    const { context, page } = await openPage();
    await page.click("#minimizeButton");
    await page.waitForSelector(".toast.bad >> text=当前没有可最小化的桌面窗口");
    await page.click("#closeButton");
    await page.waitForSelector(".toast.bad >> text=当前没有可关闭的桌面窗口");
    await context.close();
    // The program is still serving after a close request it could not honour.
    const progress = await server.call("get_progress");
    assert.equal(progress.status, 200);
    assert.equal(progress.body.run_state, "idle");
  });
});

describe("a controlled run", () => {
  let home;
  let server;
  let browser;
  let runRoot;

  before(async () => {
    home = makeHome();
    runRoot = path.join(home.root, "runs", "r42");
    mkdirSync(path.join(runRoot, "monitoring"), { recursive: true });
    const contextFile = path.join(runRoot, "monitoring", "run context.json");
    writeFileSync(contextFile, JSON.stringify({
      locked_email: "qa.mailbox@qq.com", autostart_enabled: true, autostart_delay_ms: 400, autostart_mode: "qa",
    }));
    // The path holds a blank: the option's separate tokens are joined again.
    const [first, ...rest] = contextFile.split(" ");
    server = await startServer({ home: home.home, args: ["--run-context", first, rest.join(" ")] });
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop();
    if (home) home.remove();
  });

  it("locks the address, uses the run's folder and starts by itself after the delay", async () => {
    // Credentials the user saved earlier; the address stays the locked one.
    const saved = await server.call("save_user_settings",
      { email: "someone.else@163.com", auth_code: "CODE-1", api_key: "key-123456", remember_settings: true });
    assert.equal(saved.body.success, true);

    const context = await browser.newContext();
    const page = await context.newPage();
    const starts = [];
    await page.route("**/api/start_processing", async (route) => {
      starts.push(JSON.parse(route.request().postData()));
      await route.fulfill({ status: 200, contentType: "application/json",
        body: JSON.stringify({ success: true, message: "任务已启动" }) });
    });
    await page.goto(server.url);
    await page.waitForSelector("body[data-ready='true']");
    assert.equal(await page.inputValue("#emailInput"), "qa.mailbox@qq.com");
    assert.equal(await page.$eval("#emailInput", (input) => input.readOnly), true);
    assert.equal(await page.isVisible("#controlledChip"), true);
    assert.equal(await page.inputValue("#savePathInput"), path.join(runRoot, "output"));

    await waitFor(() => starts.length > 0, "the autostart", 20_000);
    assert.equal(starts.length, 1);
    const [, savePath, , , email, authCode, apiKey] = starts[0];
    assert.equal(email, "qa.mailbox@qq.com");
    assert.equal(savePath, path.join(runRoot, "output"));
    assert.equal(authCode, "CODE-1");
    assert.equal(apiKey, "key-123456");

    const chosen = await server.call("choose_directory");
    assert.deepEqual(chosen.body, { success: true, path: path.join(runRoot, "output") });
    await context.close();
  });
});

describe("the connection test beside the API key", () => {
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

  it("shows the answer and keeps the model service address, refusing one without HTTPS", async () => {
    const context = await browser.newContext({ viewport: { width: 1360, height: 840 }, locale: "zh-CN" });
    const page = await context.newPage();
    const tests = [];
    page.on("request", (request) => {
      if (request.url().endsWith("/api/test_connection")) tests.push(JSON.parse(request.postData()));
    });
    await page.goto(server.url);
    await page.waitForSelector("body[data-ready='true']");
    assert.equal(await page.isVisible("#glmApiBaseInput"), false, "the address stays folded away by default");

    await page.fill("#apiKeyInput", "12345");
    await page.click("#testConnectionButton");
    await page.waitForSelector("#connectionAnswer[data-kind='bad']");
    assert.equal(await page.textContent("#connectionAnswer"), "连接失败 - API Key 格式不正确");
    assert.deepEqual(tests, [["", "", "12345"]]);

    await page.click("#modelAdvanced summary");
    await page.fill("#glmApiBaseInput", "http://gateway.corp.example");
    await page.click("#testConnectionButton");
    await page.waitForSelector(".toast.bad >> text=模型服务地址必须以 https:// 开头，请检查高级设置中的模型服务地址");
    assert.equal(tests.length, 1, "no test against a refused address");
    assert.equal(await page.textContent("#connectionAnswer"), "");

    await page.fill("#glmApiBaseInput", "https://gateway.corp.example/glm");
    await page.click("#saveSettingsButton");
    await page.waitForSelector(".toast.good >> text=设置已保存");
    await page.reload();
    await page.waitForSelector("body[data-ready='true']");
    assert.equal(await page.inputValue("#glmApiBaseInput"), "https://gateway.corp.example/glm");
    assert.equal(await page.$eval("#modelAdvanced", (details) => details.open), true);

    // Not remembering settings still keeps the configured service, as it keeps the mail server.
    await page.click("#rememberInput + .switch-track");
    assert.equal(await page.isChecked("#rememberInput"), false);
    await page.click("#saveSettingsButton");
    await page.waitForSelector(".toast.good >> text=设置已保存");
    const loaded = await server.call("load_user_settings");
    assert.equal(loaded.body.settings.glm_api_base, "https://gateway.corp.example/glm");
    assert.equal(loaded.body.settings.api_key, "");
    await context.close();
  });
});
