// Development editor page: the "Report a problem" section. It drives the diagnostics handler and
// shows the answer to each of its own requests; the id of the last previewed report is kept for
// "Send" and "Save".
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const state = { nextId: 1, reportId: "", pending: new Map() };

  // The answer is shown as text and kept in data-action / data-result (JSON) for tests.
  function show(action, result) {
    const output = $("report-result");
    output.dataset.action = action;
    output.dataset.result = JSON.stringify(result);
    if (typeof result.error === "string") {
      output.dataset.kind = "error";
      output.textContent = result.error;
    } else if (typeof result.message === "string") {
      output.dataset.kind = "message";
      output.textContent = result.message;
    } else {
      output.dataset.kind = "report";
      output.textContent = JSON.stringify(result, null, 2);
    }
  }

  function post(action, fields) {
    const handlers = window.webkit && window.webkit.messageHandlers;
    const target = handlers && handlers.pennakorDiagnostics;
    if (!target) {
      show(action, { error: "The shell's bridge is not available." });
      return;
    }
    const id = "report-" + state.nextId++;
    state.pending.set(id, action);
    target.postMessage(Object.assign({ id: id, action: action }, fields));
  }

  window.addEventListener("pennakor-report-result", (event) => {
    const detail = event.detail;
    if (!detail || !state.pending.has(detail.id)) {
      return;
    }
    const action = state.pending.get(detail.id);
    state.pending.delete(detail.id);
    const result = detail.result && typeof detail.result === "object" ? detail.result : {};
    if (action === "preview" && typeof result.id === "string") {
      state.reportId = result.id;
    }
    show(action, result);
  });

  document.addEventListener("DOMContentLoaded", () => {
    $("report-preview").addEventListener("click", () =>
      post("preview", { description: $("report-description").value, contact: $("report-contact").value }));
    $("report-send").addEventListener("click", () => post("send", { report_id: state.reportId }));
    $("report-save").addEventListener("click", () => post("save", { report_id: state.reportId }));
    $("report-status").addEventListener("click", () => post("status", {}));
    $("report-window").addEventListener("click", () => post("report", {}));
  });
})();
