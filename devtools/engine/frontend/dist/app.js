// Development editor page: exercises every bridge handler and page event of the shell.
"use strict";

(() => {
  const PAGE_EVENTS = [
    "pennakor-file-drop",
    "pennakor-batch-drop",
    "pennakor-path-selection",
    "pennakor-export-saved",
    "pennakor-report-result",
    "pennakor-update-state",
    "pennakor-wake",
  ];

  const state = {
    token: "",
    nextId: 1,
    lastRevealId: "",
  };

  // Every page event and bridge step is kept here and in the list #event-log
  // (data-event, data-detail as JSON, data-seq), so tests can read it.
  window.pennakorEventLog = [];

  const $ = (id) => document.getElementById(id);

  function logEntry(name, detail) {
    const entry = { seq: window.pennakorEventLog.length + 1, event: name, detail: detail };
    window.pennakorEventLog.push(entry);
    const item = document.createElement("li");
    item.dataset.seq = String(entry.seq);
    item.dataset.event = name;
    item.dataset.detail = JSON.stringify(detail === undefined ? null : detail);
    item.textContent = name + " " + item.dataset.detail;
    $("event-log").appendChild(item);
    item.scrollIntoView({ block: "nearest" });
  }

  function handler(name) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    return handlers ? handlers[name] : undefined;
  }

  // Posts a string-to-string body with a fresh "id" to a handler without reply.
  function post(name, fields) {
    const target = handler(name);
    const body = Object.assign({ id: "msg-" + state.nextId++ }, fields);
    if (!target) {
      logEntry("bridge-unavailable", { handler: name, body: body });
      return body.id;
    }
    target.postMessage(body);
    logEntry("posted", { handler: name, body: body });
    return body.id;
  }

  async function askToken() {
    const target = handler("pennakorSession");
    if (!target) {
      throw new Error("bridge unavailable");
    }
    const body = { id: "msg-" + state.nextId++, action: "token" };
    return await target.postMessage(body);
  }

  function setSession(text, status) {
    $("session-state").textContent = "Session: " + text;
    $("session-state").dataset.state = status;
  }

  function updateExportLink() {
    const link = $("export-link");
    link.href = "/export/sample.txt?token=" + encodeURIComponent(state.token);
  }

  async function checkToken() {
    if (!state.token) {
      setSession("no token", "failed");
      return false;
    }
    try {
      const response = await fetch("/api/session", {
        headers: { "X-Pennakor-Token": state.token },
        cache: "no-store",
      });
      const ok = response.ok;
      setSession(ok ? "token accepted" : "token refused (" + response.status + ")", ok ? "ok" : "failed");
      logEntry("session-check", { ok: ok, status: response.status });
      return ok;
    } catch (error) {
      setSession("engine unreachable", "failed");
      logEntry("session-check", { ok: false, error: String(error) });
      return false;
    }
  }

  async function obtainToken() {
    const fragment = new URLSearchParams(location.hash.slice(1));
    if (fragment.get("token")) {
      state.token = fragment.get("token");
      logEntry("token", { source: "fragment" });
    } else {
      try {
        state.token = String(await askToken());
        logEntry("token", { source: "pennakorSession" });
      } catch (error) {
        logEntry("token", { source: "pennakorSession", error: String(error && error.message ? error.message : error) });
      }
    }
    updateExportLink();
    await checkToken();
  }

  // The shell awaits this before quitting or restarting: save, then say whether work runs.
  window.pennakorPrepareToQuit = async () => {
    if ($("saving-fails").checked) {
      $("save-state").textContent = "Saving failed.";
      logEntry("prepare-to-quit", { saved: false });
      throw new Error("Saving failed");
    }
    const savedAt = new Date().toISOString();
    $("save-state").textContent = "Saved at " + savedAt + ".";
    const processing = $("processing").checked;
    logEntry("prepare-to-quit", { saved: true, processing: processing });
    return { processing: processing };
  };

  window.pennakorBatchMode = false;

  function onPageEvent(event) {
    const detail = event instanceof CustomEvent ? event.detail : undefined;
    if (event.type === "pennakor-export-saved" && detail && typeof detail.revealId === "string") {
      state.lastRevealId = detail.revealId;
      $("reveal").disabled = false;
    }
    logEntry(event.type, detail);
  }

  function wireButtons() {
    $("ask-token").addEventListener("click", async () => {
      try {
        state.token = String(await askToken());
        logEntry("token", { source: "pennakorSession" });
        updateExportLink();
      } catch (error) {
        logEntry("token", { source: "pennakorSession", error: String(error && error.message ? error.message : error) });
      }
    });
    $("check-token").addEventListener("click", () => checkToken());
    $("batch-mode").addEventListener("change", (event) => {
      window.pennakorBatchMode = event.target.checked;
    });
    $("reveal").addEventListener("click", () => post("pennakorReveal", { id: state.lastRevealId }));

    for (const button of document.querySelectorAll("button[data-handler]")) {
      button.addEventListener("click", () => {
        const name = button.dataset.handler;
        if (button.dataset.kind) {
          post(name, { kind: button.dataset.kind });
          return;
        }
        post(name, { action: button.dataset.action });
      });
    }
  }

  for (const name of PAGE_EVENTS) {
    window.addEventListener(name, onPageEvent);
  }
  document.addEventListener("DOMContentLoaded", () => {
    wireButtons();
    obtainToken();
  });
})();
