// Development editor page: what the page may do outside the bridge (links out of the origin,
// the support mail link, file inputs, script dialogs, the microphone), with each outcome in the
// event log.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);

  function logEntry(name, detail) {
    const log = window.pennakorEventLog || (window.pennakorEventLog = []);
    const entry = { seq: log.length + 1, event: name, detail: detail };
    log.push(entry);
    const item = document.createElement("li");
    item.dataset.seq = String(entry.seq);
    item.dataset.event = name;
    item.dataset.detail = JSON.stringify(detail === undefined ? null : detail);
    item.textContent = name + " " + item.dataset.detail;
    $("event-log").appendChild(item);
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("policy-file-input").addEventListener("change", (event) => {
      const files = Array.from(event.target.files, (file) => ({ name: file.name, size: file.size }));
      logEntry("file-input", { files: files });
    });
    $("policy-file-input").addEventListener("cancel", () => logEntry("file-input", { files: [] }));
    $("policy-confirm").addEventListener("click", () =>
      logEntry("confirm", { answer: window.confirm("Remove the selected clip from the timeline?") }));
    $("policy-alert").addEventListener("click", () => {
      window.alert("The development editor shows an alert.");
      logEntry("alert", { closed: true });
    });
    $("policy-prompt").addEventListener("click", () =>
      logEntry("prompt", { answer: window.prompt("Name of the new project?", "Untitled") }));
    $("policy-script-away").addEventListener("click", () => {
      logEntry("script-navigation", { to: "https://example.com/" });
      location.href = "https://example.com/";
    });
    for (const [id, constraints] of [["policy-microphone", { audio: true }], ["policy-camera", { video: true }]]) {
      $(id).addEventListener("click", async () => {
        try {
          const stream = await navigator.mediaDevices.getUserMedia(constraints);
          stream.getTracks().forEach((track) => track.stop());
          logEntry("media", { constraints: constraints, result: "granted" });
        } catch (error) {
          logEntry("media", { constraints: constraints, result: error.name });
        }
      });
    }
  });
})();
