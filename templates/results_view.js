"use strict";

// The results area: filed documents by category with their totals, held documents in
// their groups with status and reason, the export and the open buttons. Rows are keyed
// by entry, so a refresh during a run adds the new rows and leaves the others (and the
// reader's scroll position) alone. Uses callApi, text, toast and $ of index_app.js.

const RESULTS_COPY = {
  unknownMerchant: "未知开票方",
  uncategorised: "未分类",
  pieces: (n) => `${n} 张`,
  items: (n) => `${n} 项`,
  openFailed: "打开失败",
  exportFailed: "导出失败",
  exporting: "正在导出…",
  exportLabel: "导出明细",
  folderFailed: "无法打开文件夹",
  remoteSource: "来自链接，没有本地文件",
  open: "打开",
  noReason: "未注明原因",
};

// The display style of each held group.
const GROUP_STYLE = { manual_review: "warn", retained_record: "info", processing_error: "bad" };
// A run's results are fetched again at most this often while it runs.
const RESULTS_REFRESH_MS = 1500;
// ... and at least this often, even when the counters stand still.
const RESULTS_IDLE_REFRESH_MS = 5000;

const resultsState = {
  filed: { groups: new Map(), rows: new Map() },
  held: { groups: new Map(), rows: new Map() },
  outputPath: "",
  lastExportPath: "",
  loading: false,
  again: false,
  loadedAt: 0,
  loadedCounts: "",
};

function fileName(path) {
  const value = text(path).replace(/[\\/]+$/, "");
  const parts = value.split(/[\\/]/);
  return parts[parts.length - 1] || value;
}

function parentFolder(path) {
  const value = text(path);
  const cut = Math.max(value.lastIndexOf("/"), value.lastIndexOf("\\"));
  return cut > 0 ? value.slice(0, cut) : value;
}

// A link's address is no file the system could open.
function isLocalPath(path) {
  const value = text(path).trim();
  return value !== "" && !/^[a-z][a-z0-9+.-]*:\/\//i.test(value);
}

function cell(className, value, title) {
  const span = document.createElement("span");
  span.className = className;
  span.textContent = text(value);
  if (title) span.title = text(title);
  return span;
}

function money(total) {
  return `¥ ${text(total) || "0.00"}`;
}

// A row the user can open: the path rides on the row, the lists listen once.
function makeOpenable(row, path) {
  if (isLocalPath(path)) {
    row.dataset.path = text(path);
    row.tabIndex = 0;
    row.setAttribute("role", "button");
    row.classList.add("openable");
  } else {
    row.title = RESULTS_COPY.remoteSource;
  }
}

function filedRow(entry) {
  const row = document.createElement("div");
  row.className = "result-row filed-row";
  const main = document.createElement("div");
  main.className = "result-text";
  main.append(cell("result-main", entry.merchant || RESULTS_COPY.unknownMerchant, entry.merchant),
    cell("result-sub", fileName(entry.path), entry.path));
  row.append(cell("result-date", entry.date || "---"), main, cell("result-amount", entry.amount),
    cell("result-open", isLocalPath(entry.path) ? RESULTS_COPY.open : ""));
  makeOpenable(row, entry.path);
  return row;
}

function heldRow(entry) {
  const row = document.createElement("div");
  row.className = "result-row held-row";
  const main = document.createElement("div");
  main.className = "result-text";
  const reason = text(entry.reason).trim() || RESULTS_COPY.noReason;
  main.append(cell("result-main", entry.name || fileName(entry.path), entry.path),
    cell("result-sub", reason, reason));
  const style = GROUP_STYLE[entry.groupKey] || "bad";
  row.append(main, cell(`result-tag ${style}`, entry.status || entry.groupLabel || "待处理", entry.status),
    cell("result-date", entry.date || "---"), cell("result-amount", entry.amount));
  makeOpenable(row, entry.path);
  return row;
}

function groupNode() {
  const section = document.createElement("section");
  section.className = "result-group";
  const head = document.createElement("header");
  head.className = "group-head";
  const title = cell("group-title", "");
  const count = cell("group-count", "");
  const total = cell("group-total", "");
  head.append(title, count, total);
  const body = document.createElement("div");
  body.className = "group-rows";
  section.append(head, body);
  return { node: section, title, count, total, body };
}

// Keys that stay with an entry from poll to poll; repeated keys are told apart.
function keyedItems(entries, makeRow) {
  const seen = new Map();
  return entries.map((entry) => {
    const base = `${text(entry.id)}\u0001${text(entry.path)}\u0001${text(entry.name)}`;
    const n = seen.get(base) || 0;
    seen.set(base, n + 1);
    return {
      key: n ? `${base}#${n}` : base,
      signature: JSON.stringify([entry.date, entry.amount, entry.merchant, entry.category, entry.path, entry.name,
        entry.status, entry.reason, entry.groupKey]),
      entry,
      makeRow,
    };
  });
}

// Brings one list to the wanted groups and rows, touching only what changed: rows
// already in place stay, new rows at the end go in with one fragment.
function syncList(list, view, groups) {
  const wantedRows = new Set();
  const wantedGroups = new Set();
  groups.forEach((group, index) => {
    wantedGroups.add(group.key);
    let node = view.groups.get(group.key);
    if (!node) {
      node = groupNode();
      node.node.dataset.group = group.key;
      view.groups.set(group.key, node);
    }
    node.node.dataset.style = group.style || "";
    if (node.title.textContent !== group.title) node.title.textContent = group.title;
    if (node.count.textContent !== group.count) node.count.textContent = group.count;
    if (node.total.textContent !== group.total) node.total.textContent = group.total;
    if (list.children[index] !== node.node) list.insertBefore(node.node, list.children[index] || null);

    const body = node.body;
    let cursor = body.firstChild;
    const tail = document.createDocumentFragment();
    for (const item of group.items) {
      wantedRows.add(item.key);
      let row = view.rows.get(item.key);
      if (!row) {
        row = { node: item.makeRow(item.entry), signature: item.signature };
        view.rows.set(item.key, row);
      } else if (row.signature !== item.signature) {
        const fresh = item.makeRow(item.entry);
        if (cursor === row.node) cursor = fresh;
        row.node.replaceWith(fresh);
        row.node = fresh;
        row.signature = item.signature;
      }
      if (cursor === null) {
        tail.appendChild(row.node);
      } else if (row.node === cursor) {
        cursor = cursor.nextSibling;
      } else {
        body.insertBefore(row.node, cursor);
      }
    }
    body.appendChild(tail);
    // Whatever is left after the wanted rows is gone from the results.
    while (cursor) {
      const next = cursor.nextSibling;
      cursor.remove();
      cursor = next;
    }
  });
  for (const [key, node] of view.groups) {
    if (!wantedGroups.has(key)) {
      node.node.remove();
      view.groups.delete(key);
    }
  }
  for (const key of view.rows.keys()) {
    if (!wantedRows.has(key)) view.rows.delete(key);
  }
}

// Filed entries by category, in the order and with the exact totals the program gives.
function filedGroups(results, successes) {
  const byCategory = new Map();
  for (const entry of successes) {
    const category = text(entry.category) || RESULTS_COPY.uncategorised;
    if (!byCategory.has(category)) byCategory.set(category, []);
    byCategory.get(category).push(entry);
  }
  const totals = new Map();
  const order = [];
  for (const total of Array.isArray(results.categoryTotals) ? results.categoryTotals : []) {
    totals.set(text(total.category), total);
    order.push(text(total.category));
  }
  for (const category of byCategory.keys()) if (!totals.has(category)) order.push(category);
  return order.filter((category) => byCategory.has(category)).map((category) => {
    const entries = byCategory.get(category);
    const total = totals.get(category);
    return {
      key: `category:${category}`,
      title: category,
      count: RESULTS_COPY.pieces(entries.length),
      total: total ? money(total.total) : "",
      items: keyedItems(entries, filedRow),
    };
  });
}

function heldGroups(results, errors) {
  const grouped = Array.isArray(results.groupedErrorInvoices) ? results.groupedErrorInvoices : null;
  const groups = grouped || (errors.length ? [{ key: "processing_error", label: "真实处理异常", items: errors }] : []);
  return groups.map((group) => {
    const items = Array.isArray(group.items) ? group.items : [];
    return {
      key: `group:${text(group.key)}`,
      title: text(group.label) || text(group.key),
      count: RESULTS_COPY.items(items.length),
      total: "",
      style: GROUP_STYLE[group.key] || "bad",
      items: keyedItems(items, heldRow),
    };
  });
}

function renderResults(results) {
  const successes = Array.isArray(results.successInvoices) ? results.successInvoices : [];
  const errors = Array.isArray(results.errorInvoices) ? results.errorInvoices : [];
  const held = heldGroups(results, errors);
  syncList($("successList"), resultsState.filed, filedGroups(results, successes));
  syncList($("errorList"), resultsState.held, held);
  const heldCount = held.reduce((sum, group) => sum + group.items.length, 0);
  $("successCount").textContent = String(successes.length);
  $("errorCount").textContent = String(heldCount);

  // The program's counts (they include files the review folder got beyond the list);
  // the group sizes where an answer carries none.
  const summary = results.summary || {};
  const breakdown = results.resultBreakdown || summary.result_breakdown || {};
  const groupSize = (key) => held.filter((group) => group.key === `group:${key}`)
    .reduce((sum, group) => sum + group.items.length, 0);
  const count = (key) => String(Number.isFinite(Number(breakdown[key])) && breakdown[key] !== undefined
    ? Number(breakdown[key]) : groupSize(key));
  $("sumFiled").textContent = String(successes.length);
  $("sumTotal").textContent = results.filedTotal !== undefined ? money(results.filedTotal) : "—";
  $("sumManual").textContent = count("manual_review");
  $("sumRetained").textContent = count("retained_record");
  $("sumProcessing").textContent = count("processing_error");

  if (results.output_path) resultsState.outputPath = text(results.output_path);
  showExport(text(results.last_export_path));
}

function showExport(path) {
  resultsState.lastExportPath = path;
  $("exportLine").classList.toggle("hidden", !path);
  $("exportPathButton").textContent = fileName(path);
  $("exportPathButton").title = path;
}

function resetResultsView() {
  for (const view of [resultsState.filed, resultsState.held]) {
    view.groups.clear();
    view.rows.clear();
  }
  $("successList").replaceChildren();
  $("errorList").replaceChildren();
  resultsState.loadedCounts = "";
  renderResults({ successInvoices: [], errorInvoices: [], groupedErrorInvoices: [] });
}

// One request at a time; a call during one asks for another after it, so the final
// results of a run are never lost to a refresh that was still on its way.
async function loadResults() {
  if (resultsState.loading) {
    resultsState.again = true;
    return;
  }
  resultsState.loading = true;
  try {
    do {
      resultsState.again = false;
      const results = await callApi("get_results");
      if (results && results.success !== false) renderResults(results);
    } while (resultsState.again);
  } finally {
    resultsState.loading = false;
    resultsState.loadedAt = Date.now();
  }
}

// During a run: fetch the results again when the counters moved, or now and then.
function refreshResultsDuringRun(snapshot) {
  const stats = snapshot.stats || {};
  const counts = `${Number(stats.invoices) || 0}|${Number(stats.errors) || 0}|${Number(snapshot.progress) || 0}`;
  const since = Date.now() - resultsState.loadedAt;
  if (since < RESULTS_REFRESH_MS) return;
  if (counts === resultsState.loadedCounts && since < RESULTS_IDLE_REFRESH_MS) return;
  resultsState.loadedCounts = counts;
  loadResults();
}

function selectTab(name) {
  for (const tab of document.querySelectorAll(".tab")) {
    const active = tab.dataset.tab === name;
    tab.classList.toggle("active", active);
    tab.setAttribute("aria-selected", active ? "true" : "false");
  }
  $("successList").classList.toggle("hidden", name !== "success");
  $("errorList").classList.toggle("hidden", name !== "errors");
}

async function viewDocument(path) {
  answerToast(await callApi("view_invoice", text(path)), RESULTS_COPY.openFailed);
}

async function openFolder(path) {
  const answer = await callApi("open_folder", text(path));
  if (!answer || !answer.success) toast(answer && answer.message ? answer.message : RESULTS_COPY.folderFailed, "bad");
}

async function exportResults() {
  const button = $("exportButton");
  button.disabled = true;
  button.textContent = RESULTS_COPY.exporting;
  try {
    const answer = await callApi("export_run_summary");
    if (answerToast(answer, RESULTS_COPY.exportFailed) && answer.path) showExport(text(answer.path));
  } finally {
    button.disabled = false;
    button.textContent = RESULTS_COPY.exportLabel;
  }
}

function onRowActivated(event) {
  const row = event.target.closest(".result-row[data-path]");
  if (!row) return;
  if (event.type === "keydown") {
    if (event.key !== "Enter" && event.key !== " ") return;
    event.preventDefault();
  }
  viewDocument(row.dataset.path);
}

function wireResults() {
  for (const list of [$("successList"), $("errorList")]) {
    list.addEventListener("click", onRowActivated);
    list.addEventListener("keydown", onRowActivated);
  }
  for (const tab of document.querySelectorAll(".tab")) tab.addEventListener("click", () => selectTab(tab.dataset.tab));
  $("exportButton").addEventListener("click", exportResults);
  $("openOutputButton").addEventListener("click",
    () => openFolder(resultsState.outputPath || $("savePathInput").value.trim()));
  $("openManualButton").addEventListener("click", async () => {
    const answer = await callApi("open_manual_check_folder");
    if (!answer || !answer.success) toast(answer && answer.message ? answer.message : RESULTS_COPY.folderFailed, "bad");
  });
  $("exportPathButton").addEventListener("click", () => viewDocument(resultsState.lastExportPath));
  $("exportFolderButton").addEventListener("click", () => openFolder(parentFolder(resultsState.lastExportPath)));
}
