// Stands in for the front end until it is built: names the program and shows
// the window, which the program creates hidden so that nothing half-drawn
// appears.
const root = document.getElementById("root");
const logo = document.createElement("img");
logo.src = "/logo.png";
logo.alt = "";
logo.width = 96;
logo.height = 96;
const title = document.createElement("h1");
title.textContent = "quorle";
const note = document.createElement("p");
note.textContent = "新一代 AI 字幕软件";
root.append(logo, title, note);
root.style.cssText =
  "display:flex;flex-direction:column;align-items:center;justify-content:center;min-height:100vh;font-family:sans-serif";
document.documentElement.dataset.started = "1";
window.__QUORLE__.invoke("plugin:window|show", { label: "main" }).catch((e) => console.error("[Placeholder]", e));
