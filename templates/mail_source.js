"use strict";

// Where the run reads mail from: the mailbox (IMAP) or a local mail folder (.eml files
// or an mbox file), and the demo run that needs neither an account nor a network.
// Loaded after index_app.js, whose helpers ($, callApi, toast, startRun...) it uses.

const MAIL_SOURCE_COPY = {
  folderMissing: "请先选择本地邮件文件夹或 mbox 文件",
  demoUnavailable: "示例邮件不可用",
  demoStarted: "已选择示例邮件，正在整理…",
};

const mailSource = { kind: "imap" };

function usesLocalMailFolder() {
  return mailSource.kind === "folder";
}

// The two settings keys this module owns, as collectSettings() stores them.
function mailSourceSettings() {
  return { mail_source: mailSource.kind, mail_folder_path: $("mailFolderInput").value.trim() };
}

function setMailSource(kind) {
  mailSource.kind = kind === "folder" ? "folder" : "imap";
  const folder = usesLocalMailFolder();
  for (const button of document.querySelectorAll("#mailSourceChoice button")) {
    const active = button.dataset.source === mailSource.kind;
    button.classList.toggle("active", active);
    button.setAttribute("aria-checked", active ? "true" : "false");
  }
  // The mailbox's own fields mean nothing for a folder run.
  for (const element of [$("emailInput").closest("label"), $("authCodeInput").closest("label"), $("imapAdvanced")]) {
    element.classList.toggle("hidden", folder);
  }
  $("mailFolderField").classList.toggle("hidden", !folder);
  updateDemoOffer();
}

function fillMailSource(settings) {
  const s = settings || {};
  $("mailFolderInput").value = text(s.mail_folder_path);
  setMailSource(text(s.mail_source));
}

// The demo is offered while no mailbox is set and the run is not controlled.
function updateDemoOffer() {
  const controlled = Boolean(state.runContext && state.runContext.enabled);
  const noMailbox = !$("emailInput").value.trim();
  $("demoRunButton").classList.toggle("hidden", controlled || !noMailbox);
}

async function pickMailSource(method) {
  const answer = await callApi(method);
  if (answer && answer.success && answer.path) {
    $("mailFolderInput").value = text(answer.path);
    setMailSource("folder");
  } else if (answer && answer.message) {
    toast(answer.message, "bad");
  }
}

async function startDemoRun() {
  const setup = await callApi("get_demo_mail_setup");
  if (!setup || !setup.success) {
    toast(setup && setup.message ? setup.message : MAIL_SOURCE_COPY.demoUnavailable, "bad");
    return false;
  }
  $("mailFolderInput").value = text(setup.folder);
  setMailSource("folder");
  setQuickRange("custom", false);
  $("dateFromInput").value = text(setup.date_from);
  $("dateToInput").value = text(setup.date_to);
  $("savePathInput").value = text(setup.save_path);
  toast(MAIL_SOURCE_COPY.demoStarted, "info");
  return startRun();
}

function wireMailSource() {
  for (const button of document.querySelectorAll("#mailSourceChoice button")) {
    button.addEventListener("click", () => setMailSource(button.dataset.source));
  }
  $("chooseMailFolderButton").addEventListener("click", () => pickMailSource("choose_mail_folder"));
  $("chooseMboxButton").addEventListener("click", () => pickMailSource("choose_mbox_file"));
  $("demoRunButton").addEventListener("click", startDemoRun);
  $("emailInput").addEventListener("input", updateDemoOffer);
  setMailSource("imap");
}
