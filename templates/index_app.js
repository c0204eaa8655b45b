"use strict";

// Texts the window shows, kept in one place.
const DEFAULT_GLM_API_BASE = "https://open.bigmodel.cn";

const APP_VISIBLE_COPY = {
  name: "Tallywick",
  subtitle: "票鹊 · 邮箱发票自动整理",
  idleStatus: "等待任务开始...",
  runStates: {
    idle: "空闲",
    running: "运行中",
    finalizing: "收尾中",
    completed: "已完成",
    failed: "失败",
  },
  start: "开始整理",
  starting: "正在启动…",
  testing: "测试中…",
  testConnection: "测试连接",
  confirmClear: "再次点击确认清除",
  clearSettings: "清除本地设置",
  missingCredentials: "请先填写邮箱地址、授权码和 API Key",
  settingsLoadFailed: "读取本地设置失败",
  connectionLost: "与本地服务的连接中断，正在重试…",
  controlledRun: "受控运行",
  rangePrefix: "邮件范围",
  queryPrefix: "查询",
  autostart: "受控运行将自动开始…",
  remembered: "设置会保存在本机",
  notRemembered: "不会保存凭据：下次启动需要重新填写",
};

const POLL_INTERVAL_MS = 700;
const MAX_LOG_LINES = 600;
const QUICK_RANGES = ["last_7_days", "last_30_days", "last_90_days", "this_month", "last_month", "custom"];

const state = {
  token: new URLSearchParams(window.location.search).get("token") || "",
  savedApiBase: "", // the model service address as last loaded or saved
  polling: false,
  pollTimer: null,
  pollFailures: 0,
  lastRunState: "idle",
  shownLogs: [],
  unshownLogs: 0, // leading entries of shownLogs whose lines the user cleared from the view
  quickRange: "last_30_days",
  runContext: {},
  clearArmedUntil: 0,
  autostartDone: false,
};

const $ = (id) => document.getElementById(id);

// Every method of the application object, called the same way in the window and in a browser.
async function callApi(method, ...args) {
  let response;
  try {
    response = await fetch(`/api/${encodeURIComponent(method)}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Tallywick-Token": state.token },
      body: JSON.stringify(args),
      cache: "no-store",
      credentials: "omit",
    });
  } catch (error) {
    return { success: false, message: APP_VISIBLE_COPY.connectionLost, transport_error: true };
  }
  let body = null;
  try {
    body = await response.json();
  } catch (error) {
    body = null;
  }
  if (!response.ok) {
    const message = body && typeof body.message === "string" ? body.message : `请求失败 (${response.status})`;
    return { success: false, message, http_status: response.status };
  }
  return body;
}

// ---- small helpers ------------------------------------------------------------------

function text(value) {
  return value === undefined || value === null ? "" : String(value);
}

function toast(message, kind = "info") {
  const item = document.createElement("div");
  item.className = `toast ${kind}`;
  item.textContent = text(message);
  $("toastStack").appendChild(item);
  setTimeout(() => item.remove(), kind === "bad" ? 6000 : 3800);
}

function answerToast(answer, fallback) {
  const ok = Boolean(answer && answer.success);
  const message = answer && answer.message ? answer.message : fallback;
  if (message) toast(message, ok ? "good" : "bad");
  return ok;
}

// Business days are Shanghai days. Built from the parts: engines differ in which
// locales they carry, so the formatted text itself cannot be trusted.
function shanghaiToday() {
  try {
    const parts = {};
    const format = new Intl.DateTimeFormat("en-US", {
      timeZone: "Asia/Shanghai",
      year: "numeric",
      month: "2-digit",
      day: "2-digit",
    });
    for (const part of format.formatToParts(new Date())) parts[part.type] = part.value;
    const day = `${parts.year}-${parts.month}-${parts.day}`;
    if (/^\d{4}-\d{2}-\d{2}$/.test(day)) return day;
  } catch (error) {
    // fall through to the local calendar day
  }
  const now = new Date();
  return isoDay(Date.UTC(now.getFullYear(), now.getMonth(), now.getDate()));
}

function isoDay(utcMillis) {
  return new Date(utcMillis).toISOString().slice(0, 10);
}

function dayMillis(iso) {
  const [y, m, d] = iso.split("-").map(Number);
  return Date.UTC(y, m - 1, d);
}

function addDays(iso, days) {
  return isoDay(dayMillis(iso) + days * 86400000);
}

function quickRangeDates(range) {
  const today = shanghaiToday();
  const [y, m] = today.split("-").map(Number);
  switch (range) {
  case "last_7_days": return [addDays(today, -6), today];
  case "last_30_days": return [addDays(today, -29), today];
  case "last_90_days": return [addDays(today, -89), today];
  case "this_month": return [isoDay(Date.UTC(y, m - 1, 1)), today];
  case "last_month": return [isoDay(Date.UTC(y, m - 2, 1)), isoDay(Date.UTC(y, m - 1, 0))];
  default: return null;
  }
}

// ---- settings form ------------------------------------------------------------------

function setQuickRange(range, applyDates = true) {
  state.quickRange = QUICK_RANGES.includes(range) ? range : "last_30_days";
  for (const button of document.querySelectorAll("#quickRange button")) {
    const active = button.dataset.range === state.quickRange;
    button.classList.toggle("active", active);
    button.setAttribute("aria-checked", active ? "true" : "false");
  }
  const dates = applyDates ? quickRangeDates(state.quickRange) : null;
  if (dates && !$("dateFromInput").readOnly) {
    $("dateFromInput").value = dates[0];
    $("dateToInput").value = dates[1];
  }
}

function collectSettings() {
  return {
    email: $("emailInput").value.trim(),
    auth_code: $("authCodeInput").value.trim(),
    api_key: $("apiKeyInput").value.trim(),
    save_path: $("savePathInput").value.trim(),
    date_from: $("dateFromInput").value,
    date_to: $("dateToInput").value,
    quick_range: state.quickRange,
    company: $("companyInput").value.trim(),
    imap_host: $("imapHostInput").value.trim(),
    imap_port: imapPort($("imapPortInput").value),
    glm_api_base: $("glmApiBaseInput").value.trim(),
    remember_settings: $("rememberInput").checked,
    ...mailSourceSettings(),
  };
}

// An empty or unusable port means the standard IMAP-over-TLS port.
function imapPort(value) {
  const port = Number.parseInt(String(value).trim(), 10);
  return Number.isInteger(port) && port >= 1 && port <= 65535 ? port : 993;
}

function fillSettings(settings) {
  const s = settings || {};
  if (!$("emailInput").readOnly) $("emailInput").value = text(s.email);
  $("authCodeInput").value = text(s.auth_code);
  $("apiKeyInput").value = text(s.api_key);
  $("companyInput").value = text(s.company);
  $("imapHostInput").value = text(s.imap_host);
  $("imapPortInput").value = s.imap_host && Number.isInteger(s.imap_port) && s.imap_port !== 993 ? String(s.imap_port) : "";
  $("imapAdvanced").open = Boolean(text(s.imap_host).trim());
  // The default service address is shown as the placeholder, not as a value.
  const apiBase = text(s.glm_api_base).trim();
  $("glmApiBaseInput").value = apiBase === DEFAULT_GLM_API_BASE ? "" : apiBase;
  state.savedApiBase = $("glmApiBaseInput").value;
  $("modelAdvanced").open = Boolean($("glmApiBaseInput").value);
  if (s.save_path) $("savePathInput").value = text(s.save_path);
  $("rememberInput").checked = s.remember_settings !== false;
  const range = QUICK_RANGES.includes(s.quick_range) ? s.quick_range : "last_30_days";
  if (range === "custom" && !$("dateFromInput").readOnly) {
    $("dateFromInput").value = text(s.date_from);
    $("dateToInput").value = text(s.date_to);
  }
  setQuickRange(range, range !== "custom");
  fillMailSource(s);
}

function applyRunContext(context) {
  state.runContext = context && typeof context === "object" ? context : {};
  const ctx = state.runContext;
  const controlled = Boolean(ctx.enabled);
  $("controlledChip").classList.toggle("hidden", !controlled);
  const lockedEmail = text(ctx.locked_email).trim();
  if (controlled && lockedEmail) {
    $("emailInput").value = lockedEmail;
    $("emailInput").readOnly = true;
    $("emailLockNote").classList.remove("hidden");
  }
  if (controlled && text(ctx.locked_date_from) && text(ctx.locked_date_to)) {
    $("dateFromInput").value = text(ctx.locked_date_from);
    $("dateToInput").value = text(ctx.locked_date_to);
    $("dateFromInput").readOnly = true;
    $("dateToInput").readOnly = true;
  }
  if (controlled && text(ctx.locked_output_path)) {
    $("savePathInput").value = text(ctx.locked_output_path);
    $("savePathInput").readOnly = true;
    $("chooseDirButton").disabled = true;
  }
}

async function loadSettings() {
  const answer = await callApi("load_user_settings");
  if (answer && answer.success) {
    fillSettings(answer.settings);
    $("settingsPathHint").textContent = "设置保存在本机";
    $("settingsPathHint").title = text(answer.settings_path);
  } else {
    toast(answer && answer.message ? answer.message : APP_VISIBLE_COPY.settingsLoadFailed, "bad");
  }
  // Credentials come back from the store when the settings answer had none.
  if (!$("authCodeInput").value || !$("apiKeyInput").value) {
    const env = await callApi("get_env_config");
    if (env && env.success) {
      if (!$("emailInput").value && !$("emailInput").readOnly) $("emailInput").value = text(env.email);
      if (!$("authCodeInput").value) $("authCodeInput").value = text(env.auth_code);
      if (!$("apiKeyInput").value) $("apiKeyInput").value = text(env.api_key);
    }
  }
  if (!$("savePathInput").value) {
    const path = await callApi("get_default_save_path");
    if (typeof path === "string") $("savePathInput").value = path;
  }
}

async function saveSettings(quiet = false) {
  const settings = collectSettings();
  const answer = await callApi("save_user_settings", settings);
  if (answer && answer.success) state.savedApiBase = settings.glm_api_base;
  if (!quiet || !(answer && answer.success)) answerToast(answer, "设置保存失败");
  if (answer && answer.success && answer.path) $("settingsPathHint").title = text(answer.path);
  return Boolean(answer && answer.success);
}

async function clearSettings() {
  const button = $("clearSettingsButton");
  if (Date.now() > state.clearArmedUntil) {
    state.clearArmedUntil = Date.now() + 3000;
    button.textContent = APP_VISIBLE_COPY.confirmClear;
    setTimeout(() => { button.textContent = APP_VISIBLE_COPY.clearSettings; }, 3000);
    return;
  }
  state.clearArmedUntil = 0;
  button.textContent = APP_VISIBLE_COPY.clearSettings;
  const answer = await callApi("clear_user_settings");
  if (answerToast(answer, "清除失败")) {
    $("authCodeInput").value = "";
    $("apiKeyInput").value = "";
    $("companyInput").value = "";
    $("imapHostInput").value = "";
    $("imapPortInput").value = "";
    $("glmApiBaseInput").value = "";
    if (!$("emailInput").readOnly) $("emailInput").value = "";
    await loadSettings();
  }
}

async function testConnection() {
  const s = collectSettings();
  const button = $("testConnectionButton");
  const shown = $("connectionAnswer");
  button.disabled = true;
  button.textContent = APP_VISIBLE_COPY.testing;
  shown.textContent = "";
  delete shown.dataset.kind;
  try {
    // The test reaches the service the settings name: a newly typed address is saved
    // first (and a refused one stops here).
    if (s.glm_api_base !== state.savedApiBase && !(await saveSettings(true))) return;
    const answer = await callApi("test_connection", s.email, s.auth_code, s.api_key);
    const ok = answerToast(answer, "连接测试失败");
    shown.textContent = text(answer && answer.message ? answer.message : "连接测试失败");
    shown.dataset.kind = ok ? "good" : "bad";
  } finally {
    button.disabled = false;
    button.textContent = APP_VISIBLE_COPY.testConnection;
  }
}

async function chooseDirectory() {
  const answer = await callApi("choose_directory");
  if (answer && answer.success && answer.path) {
    $("savePathInput").value = text(answer.path);
  } else if (answer && answer.message) {
    toast(answer.message, "bad");
  }
}

// ---- run control --------------------------------------------------------------------

async function startRun() {
  const s = collectSettings();
  if (usesLocalMailFolder() ? !s.mail_folder_path : !s.email || !s.auth_code || !s.api_key) {
    toast(usesLocalMailFolder() ? MAIL_SOURCE_COPY.folderMissing : APP_VISIBLE_COPY.missingCredentials, "bad");
    return false;
  }
  const startButton = $("startButton");
  startButton.disabled = true;
  startButton.querySelector("span").textContent = APP_VISIBLE_COPY.starting;
  try {
    // Admission reads the company and the remember choice from the stored settings.
    if (!(await saveSettings(true))) return false;
    const answer = await callApi("start_processing", $("rulesInput").value, s.save_path, s.date_from, s.date_to,
      s.email, s.auth_code, s.api_key);
    if (!answerToast(answer, "任务启动失败")) {
      // A refused start may have left its reason (or another run) in the store: show it.
      pollOnce();
      return false;
    }
    resetRunView();
    startPolling();
    return true;
  } finally {
    startButton.querySelector("span").textContent = APP_VISIBLE_COPY.start;
    startButton.disabled = state.polling;
  }
}

async function stopRun() {
  answerToast(await callApi("stop_processing"), "停止失败");
  pollOnce();
}

function resetRunView() {
  state.shownLogs = [];
  state.unshownLogs = 0;
  const view = $("logView");
  view.replaceChildren($("logEmpty"));
  $("logEmpty").classList.remove("hidden");
  $("errorNotice").classList.add("hidden");
  resetResultsView();
}

function isActive(snapshot) {
  return Boolean(snapshot && (snapshot.is_running || snapshot.run_state === "running" || snapshot.run_state === "finalizing"));
}

function startPolling() {
  if (state.polling) return;
  state.polling = true;
  $("startButton").disabled = true;
  pollOnce();
}

function stopPolling() {
  state.polling = false;
  if (state.pollTimer) clearTimeout(state.pollTimer);
  state.pollTimer = null;
}

async function pollOnce() {
  if (state.pollTimer) clearTimeout(state.pollTimer);
  state.pollTimer = null;
  const snapshot = await callApi("get_progress");
  if (!snapshot || snapshot.success === false) {
    state.pollFailures += 1;
    if (state.pollFailures >= 3) $("statusText").textContent = APP_VISIBLE_COPY.connectionLost;
    if (state.polling) state.pollTimer = setTimeout(pollOnce, Math.min(POLL_INTERVAL_MS * state.pollFailures, 5000));
    return;
  }
  state.pollFailures = 0;
  const previous = state.lastRunState;
  renderSnapshot(snapshot);
  if (isActive(snapshot)) {
    if (!state.polling) {
      state.polling = true;
    }
    // Filed and held documents appear while the run extracts and archives.
    refreshResultsDuringRun(snapshot);
    state.pollTimer = setTimeout(pollOnce, POLL_INTERVAL_MS);
  } else {
    const wasPolling = state.polling;
    stopPolling();
    $("startButton").disabled = false;
    if (wasPolling || previous === "running" || previous === "finalizing") loadResults();
  }
}

// ---- rendering ----------------------------------------------------------------------

function renderSnapshot(snapshot) {
  const progress = Math.max(0, Math.min(100, Number(snapshot.progress) || 0));
  const runState = text(snapshot.run_state) || "idle";
  state.lastRunState = runState;

  $("progressFill").style.width = `${progress}%`;
  $("progressBar").setAttribute("aria-valuenow", String(progress));
  $("progressBar").dataset.state = runState;
  $("progressValue").textContent = `${progress}%`;
  $("statusText").textContent = text(snapshot.status_text) || APP_VISIBLE_COPY.idleStatus;
  $("statusText").title = text(snapshot.status_text);

  const badge = $("runStateBadge");
  badge.dataset.state = runState;
  badge.textContent = APP_VISIBLE_COPY.runStates[runState] || runState;

  const stats = snapshot.stats || {};
  $("statEmails").textContent = String(Number(stats.emails) || 0);
  $("statInvoices").textContent = String(Number(stats.invoices) || 0);
  $("statErrors").textContent = String(Number(stats.errors) || 0);

  const ranges = [];
  if (snapshot.raw_date_range) ranges.push(`${APP_VISIBLE_COPY.rangePrefix} ${text(snapshot.raw_date_range)}`);
  if (snapshot.imap_query_range) ranges.push(`${APP_VISIBLE_COPY.queryPrefix} ${text(snapshot.imap_query_range)}`);
  $("rangeLine").textContent = ranges.join("  ·  ");

  const quota = $("quotaNotice");
  quota.classList.toggle("hidden", !snapshot.quota_exhausted);
  quota.textContent = snapshot.quota_exhausted ? text(snapshot.quota_message) : "";

  const error = $("errorNotice");
  const showError = runState === "failed" && Boolean(snapshot.last_error);
  error.classList.toggle("hidden", !showError);
  error.textContent = showError ? text(snapshot.last_error) : "";

  $("stopButton").disabled = !snapshot.can_stop;
  $("startButton").disabled = isActive(snapshot) || state.polling;

  renderBuild(snapshot.build_identity);
  mergeLogs(Array.isArray(snapshot.logs) ? snapshot.logs : []);
}

function renderBuild(identity) {
  if (!identity || typeof identity !== "object") return;
  const label = text(identity.build_label);
  const revision = text(identity.source_revision);
  const shortRevision = /^[0-9a-f]{40}$/i.test(revision) ? revision.slice(0, 8) : revision;
  $("buildChip").textContent = [label, shortRevision].filter(Boolean).join(" · ");
  $("buildChip").title = `构建时间 ${text(identity.build_time)}`;
}

function logKey(entry) {
  return `${text(entry.time)}\u0001${text(entry.type)}\u0001${text(entry.msg)}`;
}

// The poll carries only the newest lines; keep everything seen so far by joining on the overlap.
function mergeLogs(incoming) {
  const shownKeys = state.shownLogs.map(logKey);
  const incomingKeys = incoming.map(logKey);
  let overlap = Math.min(shownKeys.length, incomingKeys.length);
  while (overlap > 0) {
    const tail = shownKeys.slice(shownKeys.length - overlap);
    if (tail.every((key, i) => key === incomingKeys[i])) break;
    overlap -= 1;
  }
  const fresh = incoming.slice(overlap);
  if (fresh.length === 0) return;
  const view = $("logView");
  const nearBottom = view.scrollHeight - view.scrollTop - view.clientHeight < 40;
  $("logEmpty").classList.add("hidden");
  for (const entry of fresh) {
    state.shownLogs.push(entry);
    view.appendChild(logLine(entry));
  }
  while (state.shownLogs.length > MAX_LOG_LINES) {
    state.shownLogs.shift();
    if (state.unshownLogs > 0) {
      state.unshownLogs -= 1;
      continue;
    }
    const first = view.querySelector(".log-line");
    if (first) first.remove();
  }
  if (nearBottom) view.scrollTop = view.scrollHeight;
}

function safeClass(name) {
  const value = text(name);
  return /^[a-z][a-z0-9-]{0,40}$/.test(value) ? value : "text-slate-700";
}

// Log texts come from mail: always text nodes, never markup.
function logLine(entry) {
  const line = document.createElement("div");
  line.className = `log-line ${safeClass(entry.color)}`;
  const time = document.createElement("span");
  time.className = "log-time";
  time.textContent = text(entry.time);
  const type = document.createElement("span");
  type.className = "log-type";
  type.textContent = text(entry.type);
  const msg = document.createElement("span");
  msg.className = "log-msg";
  msg.textContent = text(entry.msg);
  line.append(time, type, msg);
  return line;
}

// ---- window -------------------------------------------------------------------------

async function windowCall(method) {
  const answer = await callApi(method);
  if (!answer || !answer.success) toast(answer && answer.message ? answer.message : "窗口操作失败", "bad");
}

function wireEvents() {
  $("minimizeButton").addEventListener("click", () => windowCall("minimize_window"));
  $("maximizeButton").addEventListener("click", () => windowCall("maximize_window"));
  $("closeButton").addEventListener("click", () => windowCall("close_window"));
  $("titlebar").addEventListener("dblclick", (event) => {
    if (!event.target.closest("button")) windowCall("maximize_window");
  });

  for (const button of document.querySelectorAll("#quickRange button")) {
    button.addEventListener("click", () => setQuickRange(button.dataset.range));
  }
  for (const input of [$("dateFromInput"), $("dateToInput")]) {
    input.addEventListener("input", () => setQuickRange("custom", false));
  }
  for (const button of document.querySelectorAll("[data-reveal]")) {
    button.addEventListener("click", () => {
      const input = $(button.dataset.reveal);
      const reveal = input.type === "password";
      input.type = reveal ? "text" : "password";
      button.classList.toggle("on", reveal);
    });
  }
  $("rememberInput").addEventListener("change", () => {
    toast($("rememberInput").checked ? APP_VISIBLE_COPY.remembered : APP_VISIBLE_COPY.notRemembered, "info");
  });
  $("chooseDirButton").addEventListener("click", chooseDirectory);
  $("saveSettingsButton").addEventListener("click", () => saveSettings(false));
  $("clearSettingsButton").addEventListener("click", clearSettings);
  $("testConnectionButton").addEventListener("click", testConnection);
  $("startButton").addEventListener("click", startRun);
  $("stopButton").addEventListener("click", stopRun);
  $("clearLogButton").addEventListener("click", () => {
    // The lines stay known (not shown), so the next poll's overlap does not bring them back.
    state.unshownLogs = state.shownLogs.length;
    $("logView").replaceChildren($("logEmpty"));
    $("logEmpty").classList.remove("hidden");
  });
  wireResults();
  wireMailSource();
  $("settingsForm").addEventListener("submit", (event) => event.preventDefault());
}

async function maybeAutostart() {
  const ctx = state.runContext;
  if (state.autostartDone || !ctx.enabled || !ctx.autostart_enabled) return;
  state.autostartDone = true;
  const delay = Math.max(0, Number(ctx.autostart_delay_ms) || 0);
  toast(APP_VISIBLE_COPY.autostart, "info");
  setTimeout(async () => {
    const snapshot = await callApi("get_progress");
    if (!isActive(snapshot)) startRun();
  }, delay);
}

async function boot() {
  $("appName").textContent = APP_VISIBLE_COPY.name;
  $("appSubtitle").textContent = APP_VISIBLE_COPY.subtitle;
  document.title = APP_VISIBLE_COPY.name;
  wireEvents();
  setQuickRange("last_30_days");
  applyRunContext(await callApi("get_run_context"));
  await loadSettings();
  // Locked values win over whatever the stored settings said.
  applyRunContext(state.runContext);
  await pollOnce();
  // A run that ended before the page opened still has its results to show.
  if (state.lastRunState === "completed" || state.lastRunState === "failed") await loadResults();
  document.body.dataset.ready = "true";
  maybeAutostart();
}

document.addEventListener("DOMContentLoaded", boot);
