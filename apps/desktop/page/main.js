// The control page's only logic: calls the program's commands, keeps the log and the status card.

const LOG_MAX_LINES = 120;
const INVOKE_TIMEOUT_MS = 120000;
const STATUS_REFRESH_DELAY_MS = 300;
const POLL_PERIOD_MS = 10000;
const SHELL_NAME = "Kestrune Shell";

let runningCmd = false;
let pollInFlight = false;
let statusRefreshTimer = null;

const logEl = document.getElementById("log");
const statusEl = document.getElementById("status");
const subtitleEl = document.getElementById("subtitle");
const consolePanel = document.getElementById("console-panel");

const labels = {
  sync_catalog: "生成总歌单",
  build_show: "生成本场歌单",
  show_start: "开始(第1首)",
  show_prev: "上一首",
  show_next: "下一首",
  transport_play: "播放",
  transport_pause: "暂停",
  transport_stop: "停止",
};

function shellApi() {
  return window.__KESTRUNE__;
}

function shellInvoke() {
  const api = shellApi();
  if (!api || !api.core || typeof api.core.invoke !== "function") {
    throw new Error(SHELL_NAME + " API 未就绪，请重新编译并启动 App");
  }
  return api.core.invoke;
}

function shellListen() {
  const api = shellApi();
  if (!api || !api.event || typeof api.event.listen !== "function") {
    return undefined;
  }
  return api.event.listen.bind(api.event);
}

function present(text) {
  return typeof text === "string" && text !== "";
}

function appendLog(text) {
  if (!logEl) return;
  const time = new Date().toLocaleTimeString("zh-CN", { hour12: false });
  let all = logEl.textContent + "[" + time + "] " + text + "\n";
  const pieces = all.split("\n");
  if (pieces.length > LOG_MAX_LINES) {
    all = pieces.slice(pieces.length - LOG_MAX_LINES).join("\n");
  }
  logEl.textContent = all;
  logEl.scrollTop = logEl.scrollHeight;
}

function invokeWithTimeout(cmd, args) {
  let invoke;
  try {
    invoke = shellInvoke();
  } catch (err) {
    return Promise.reject(err);
  }
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error("操作超时（界面可关闭 App 后重开）")), INVOKE_TIMEOUT_MS);
  });
  // Once the answer is in, the time limit has nothing left to do: without clearing it, every
  // poll would leave a timer that wakes the web view two minutes later.
  return Promise.race([invoke(cmd, args), timeout]).finally(() => clearTimeout(timer));
}

async function refreshStatus() {
  if (!statusEl) return;
  try {
    const reply = await invokeWithTimeout("get_status");
    // Writing the same text again would lay out and paint the page at every poll.
    if (reply && present(reply.status) && statusEl.textContent !== reply.status) statusEl.textContent = reply.status;
  } catch (_) {
    // A failed refresh keeps the last status.
  }
}

function scheduleStatusRefresh() {
  if (statusRefreshTimer !== null) return;
  statusRefreshTimer = setTimeout(() => {
    statusRefreshTimer = null;
    refreshStatus();
  }, STATUS_REFRESH_DELAY_MS);
}

async function runCmd(cmd) {
  runningCmd = true;
  const label = labels[cmd] || cmd;
  appendLog("… " + label);
  try {
    const reply = await invokeWithTimeout(cmd);
    if (reply.ok === true) {
      appendLog("✓ " + label + (present(reply.message) ? "\n" + reply.message : ""));
    } else {
      appendLog("✗ " + label + "\n" + (present(reply.message) ? reply.message : "失败"));
    }
    if (present(reply.status) && statusEl) statusEl.textContent = reply.status;
  } catch (err) {
    appendLog("✗ " + label + ": " + String(err));
  } finally {
    runningCmd = false;
    scheduleStatusRefresh();
  }
}

function bindCmdButtons(root) {
  if (!root) return;
  root.addEventListener("click", (ev) => {
    const target = ev.target instanceof Element ? ev.target : null;
    const button = target ? target.closest("button[data-cmd]") : null;
    if (!button || button.disabled || runningCmd) return;
    runCmd(button.getAttribute("data-cmd"));
  });
}

async function init() {
  try {
    const info = await invokeWithTimeout("product_info");
    // The question is put in the negative: no auto play answers it with yes.
    subtitleEl.textContent =
      info.name + " · 标准版 · 换歌不自动播放：" + (info.auto_play_on_change === true ? "否" : "是");
    const hintEl = document.getElementById("hotkey-hint");
    if (hintEl && present(info.hotkey_hint)) hintEl.textContent = info.hotkey_hint;
  } catch (_) {
    if (subtitleEl) subtitleEl.textContent = "Kestrune";
  }

  try {
    const reply = await invokeWithTimeout("catalog_paths");
    if (reply && reply.ok === true && present(reply.message)) appendLog("路径\n" + reply.message);
  } catch (_) {
    // Paths are a courtesy; start-up goes on without them.
  }

  const listen = shellListen();
  if (listen) {
    const ignore = () => {};
    Promise.resolve()
      .then(() =>
        listen("hotkey-log", (event) => {
          appendLog(event.payload);
          scheduleStatusRefresh();
        }),
      )
      .catch(ignore);
    Promise.resolve()
      .then(() =>
        listen("hotkey-status", (event) => {
          if (present(event.payload) && statusEl) statusEl.textContent = event.payload;
        }),
      )
      .catch(ignore);
  }

  await refreshStatus();

  setInterval(async () => {
    if (pollInFlight || runningCmd) return;
    pollInFlight = true;
    try {
      await refreshStatus();
    } finally {
      pollInFlight = false;
    }
  }, POLL_PERIOD_MS);
}

bindCmdButtons(consolePanel);
init();
