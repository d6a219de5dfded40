"use strict";
// The device's own page: both displays from the screen stream, the owner's controls, drawing,
// status, files, Wi-Fi, updates. Everything goes through the HTTP API under /api as it stands.

const $ = (id) => document.getElementById(id);
const API_VERSION = "0.0.0";

// ---- the API, with the key asked for once when the device refuses (403) ----

let apiKey = null;   // kept in memory only: a reload asks again
let keyAsking = null;
let keyDeclined = false;  // after a Cancel only the "API key" button asks again

function askKey(why) {
  if (!keyAsking) {
    keyAsking = new Promise((resolve) => {
      const dlg = $("key-dialog");
      $("key-why").textContent = why;
      $("key-input").value = "";
      const done = (key) => {
        dlg.onclose = null;
        if (dlg.open) dlg.close();
        keyAsking = null;
        resolve(key);
      };
      $("key-cancel").onclick = () => done(null);
      dlg.onclose = () => done(dlg.returnValue === "ok" && $("key-input").value ? $("key-input").value : null);
      dlg.showModal();
      $("key-input").focus();
    });
  }
  return keyAsking;
}

function headers(extra) {
  const h = Object.assign({ "X-API-Sem-Ver": API_VERSION }, extra || {});
  if (apiKey !== null) h["X-API-Token"] = apiKey;
  return h;
}

// After a 403: asks for a key (again if the one sent was refused); true to try once more.
async function keyAfterRefusal(sentKey) {
  const why = sentKey === null ? "This device asks for its API key." : "The device refused that key.";
  if (apiKey !== sentKey) return true;  // another request got a key meanwhile
  if (keyDeclined) return false;
  const key = await askKey(why);
  if (key === null) {
    keyDeclined = true;
    $("key-again").hidden = false;
    return false;
  }
  $("key-again").hidden = true;
  apiKey = key;
  return true;
}

function parse(text) {
  try { return JSON.parse(text); } catch (e) { return null; }
}

// { status, data (parsed JSON or null), text }; status 0 when the device did not answer.
async function api(method, path, body, asText) {
  for (;;) {
    const sentKey = apiKey;
    const init = { method, headers: headers(body === undefined ? null : { "Content-Type": "application/json" }) };
    if (body !== undefined) init.body = typeof body === "string" ? body : JSON.stringify(body);
    let r, text;
    try {
      r = await fetch("/api/" + path, init);
      text = asText === "blob" ? null : await r.text();
    } catch (e) {
      return { status: 0, data: null, text: "no answer (" + e.message + ")" };
    }
    if (r.status === 403 && await keyAfterRefusal(sentKey)) continue;
    if (asText === "blob") return { status: r.status, blob: r.ok ? await r.blob() : null, data: r.ok ? null : parse(await r.text()) };
    return { status: r.status, data: parse(text), text };
  }
}

// A raw body with upload progress (fetch has none): { status, data, text }.
function sendWithProgress(path, file, bar) {
  const once = () => new Promise((resolve) => {
    const x = new XMLHttpRequest();
    x.open("POST", "/api/" + path);
    const h = headers({ "Content-Type": "application/octet-stream" });
    for (const k in h) x.setRequestHeader(k, h[k]);
    bar.max = file.size || 1;
    bar.value = 0;
    x.upload.onprogress = (e) => { bar.value = e.loaded; };
    x.onload = () => { bar.value = bar.max; resolve({ status: x.status, data: parse(x.responseText), text: x.responseText }); };
    x.onerror = () => resolve({ status: 0, data: null, text: "the connection ended before the answer" });
    x.send(file);
  });
  return (async () => {
    for (;;) {
      const sentKey = apiKey;
      const r = await once();
      if (r.status === 403 && await keyAfterRefusal(sentKey)) continue;
      return r;
    }
  })();
}

const ERROR_NOTES = {
  403: "the device refused the request (API key needed)",
  423: "the focus timer is running; switch to another mode to draw",
};

// Shows an answer in an output line: the status and the device's own text.
function show(el, r, good) {
  const err = r.data && typeof r.data.error === "string" ? r.data.error : null;
  let text;
  if (r.status === 0) text = "No answer: " + r.text;
  else if (r.status >= 200 && r.status < 300) text = good || (r.data && r.data.message) || "OK";
  else text = r.status + " " + (err || (r.text || "").trim() || "error") + (ERROR_NOTES[r.status] ? " (" + ERROR_NOTES[r.status] + ")" : "");
  el.textContent = text;
  el.className = "answer " + (r.status >= 200 && r.status < 300 ? "good" : "bad");
  return r.status >= 200 && r.status < 300;
}

const q = encodeURIComponent;

// ---- live view ----

const FRONT_W = 72, FRONT_H = 16, BACK_W = 160, BACK_H = 80;
const FRONT_BYTES = FRONT_W * FRONT_H * 3, BACK_BYTES = BACK_W * BACK_H / 2;
const DOT = 10;  // canvas pixels per LED

// The LED drivers show an 8-bit value through a grey-scale curve at the front's brightness; a
// person (and the camera of the simulator) sees the value that curve gives back, so dim values
// go dark as on the device. Single-precision arithmetic, as the firmware computes it.
const f32 = Math.fround;
function curvePow(v) { return f32(Math.pow(f32(f32(v) / 255), f32(1 / f32(0.35)))); }
const FULL = new Uint16Array(256);
for (let v = 1; v < 256; v++) FULL[v] = Math.trunc(f32(65535 * curvePow(v)));
function ledTable(percent) {
  const scale = f32(Math.floor(percent * 65535 / 100));
  const shown = new Uint8Array(256);
  for (let v = 1; v < 256; v++) {
    const word = Math.trunc(f32(scale * curvePow(v)));
    let best = 0, bestD = Infinity;
    for (let u = 0; u < 256; u++) {
      const d = Math.abs(word - FULL[u]);
      if (d < bestD) { best = u; bestD = d; }
    }
    shown[v] = best;
  }
  return shown;
}
let ledShown = ledTable(100);

// Which canvas pixels of an LED's square the round dot covers.
const DOT_MASK = (() => {
  const m = new Uint8Array(DOT * DOT), r = f32(f32(0.42) * DOT), r2 = f32(r * r);
  for (let y = 0; y < DOT; y++)
    for (let x = 0; x < DOT; x++) {
      const dx = f32(x + 0.5 - 0.5 * DOT), dy = f32(y + 0.5 - 0.5 * DOT);
      m[y * DOT + x] = f32(dx * dx + dy * dy) > r2 ? 0 : 1;
    }
  return m;
})();

const frontCtx = $("front").getContext("2d");
const backCtx = $("back").getContext("2d");
const frontImg = frontCtx.createImageData(FRONT_W * DOT, FRONT_H * DOT);
const backImg = backCtx.createImageData(BACK_W, BACK_H);
let lastFront = null, lastBack = null;

// Frame bytes: blue, green, red per LED, rows top to bottom.
function drawFront(raw) {
  lastFront = raw;
  const out = frontImg.data, w = FRONT_W * DOT;
  for (let ly = 0; ly < FRONT_H; ly++)
    for (let lx = 0; lx < FRONT_W; lx++) {
      const i = 3 * (ly * FRONT_W + lx);
      let r = ledShown[raw[i + 2]], g = ledShown[raw[i + 1]], b = ledShown[raw[i]];
      if ((r | g | b) === 0) r = g = b = 34;  // a dark LED still shows as a dim dot
      for (let y = 0; y < DOT; y++)
        for (let x = 0; x < DOT; x++) {
          const o = 4 * ((ly * DOT + y) * w + lx * DOT + x);
          const on = DOT_MASK[y * DOT + x];
          out[o] = on ? r : 12; out[o + 1] = on ? g : 12; out[o + 2] = on ? b : 12; out[o + 3] = 255;
        }
    }
  frontCtx.putImageData(frontImg, 0, 0);
}

// Four bits per pixel, the left pixel in the low nibble; 16 greys.
function drawBack(raw) {
  lastBack = raw;
  const out = backImg.data;
  for (let i = 0; i < BACK_BYTES; i++)
    for (let k = 0; k < 2; k++) {
      const grey = 17 * (k ? raw[i] >> 4 : raw[i] & 15), o = 8 * i + 4 * k;
      out[o] = out[o + 1] = out[o + 2] = grey; out[o + 3] = 255;
    }
  backCtx.putImageData(backImg, 0, 0);
}

// The stream's run-length packets: bit 7 set, n literal blocks follow; else one block n times.
function unpack(src, block, size) {
  const out = new Uint8Array(size);
  let i = 0, o = 0;
  while (i < src.length) {
    const h = src[i++];
    if (h & 0x80) {
      const n = (h & 0x7f) * block;
      if (n === 0 || i + n > src.length || o + n > size) return null;
      out.set(src.subarray(i, i + n), o);
      i += n; o += n;
    } else {
      if (h < 3 || i + block > src.length || o + h * block > size) return null;
      for (let k = 0; k < h; k++, o += block) out.set(src.subarray(i, i + block), o);
      i += block;
    }
  }
  return o === size ? out : null;
}

const STREAMS = [
  { id: 0, block: 3, size: FRONT_BYTES, draw: drawFront, state: $("front-state") },
  { id: 1, block: 2, size: BACK_BYTES, draw: drawBack, state: $("back-state") },
];

function wsUrl() {
  const p = new URLSearchParams({ "x-api-sem-ver": API_VERSION });
  if (apiKey !== null) p.set("x-api-token", apiKey);
  return (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/api/screen/ws?" + p;
}

// The device serves four stream clients in all: a page out of sight (a hidden tab, or one the
// browser keeps in its page cache after the user left) gives its two back.
let away = false;

function openStream(s) {
  if (away || s.ws) return;
  s.frames = 0;
  const ws = new WebSocket(wsUrl());
  s.ws = ws;
  ws.binaryType = "arraybuffer";
  ws.onopen = () => ws.send(JSON.stringify({ display: s.id }));
  ws.onmessage = (e) => {
    if (typeof e.data === "string") { s.state.textContent = "(" + e.data + ")"; return; }
    const raw = unpack(new Uint8Array(e.data), s.block, s.size);
    if (!raw) return;
    s.frames++;
    s.live = true;
    s.state.textContent = "(live)";
    s.draw(raw);
  };
  ws.onclose = () => {
    if (s.ws === ws) s.ws = null;
    s.live = false;
    if (away) { s.state.textContent = "(paused)"; return; }
    s.state.textContent = "(still frames)";
    // Again in a while; meanwhile the still frames of "screen" stand in.
    setTimeout(() => openStream(s), s.frames > 0 ? 1000 : 5000);
  };
}

function setAway(now) {
  away = now;
  for (const s of STREAMS) {
    if (away && s.ws) { const ws = s.ws; s.ws = null; ws.close(); }
    else if (!away) openStream(s);
  }
  if (away && inputWs) { inputWs.close(); inputWs = null; }
}

async function stillFrames() {
  for (const s of STREAMS) {
    if (s.live || document.hidden) continue;
    const r = await api("GET", "screen?display=" + s.id);
    if (r.status !== 200) continue;
    try {
      const bin = atob(r.text.trim());
      const raw = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) raw[i] = bin.charCodeAt(i);
      if (raw.length === s.size) s.draw(raw);
    } catch (e) { /* not base64: left as it was */ }
  }
}

// ---- keys and the mode switch ----

// The API's key names "up" and "down" are crossed: "down" sends the Up key.
const KEY_NAME = { up: "down", down: "up", ok: "ok", back: "back", start: "start" };
const KEYBOARD = { ArrowUp: "up", ArrowDown: "down", Enter: "ok", " ": "start", Backspace: "back", Escape: "back" };
const POSITIONS = ["zolt", "status", "off", "apps", "settings"];
let inputWs = null;

function inputSocket() {
  if (inputWs && inputWs.readyState <= WebSocket.OPEN) return inputWs;
  const p = new URLSearchParams({ "x-api-sem-ver": API_VERSION });
  if (apiKey !== null) p.set("x-api-token", apiKey);
  inputWs = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/api/input?" + p);
  return inputWs;
}

function whenOpen(ws) {
  return new Promise((resolve) => {
    if (ws.readyState === WebSocket.OPEN) return resolve(true);
    ws.addEventListener("open", () => resolve(true), { once: true });
    ws.addEventListener("close", () => resolve(false), { once: true });
  });
}

// Short: one press and release together. Long: held through the input WebSocket past the
// device's long-press time.
async function pressKey(key, long, button) {
  const name = KEY_NAME[key], out = $("keys-answer");
  if (!long) {
    const r = await api("POST", "input?key=" + name);
    show(out, r, key[0].toUpperCase() + key.slice(1) + " pressed");
    return;
  }
  const ws = inputSocket();
  if (!await whenOpen(ws)) { out.textContent = "The key socket did not open"; out.className = "answer bad"; return; }
  if (button) button.classList.add("held");
  ws.send(JSON.stringify({ [name]: 1 }));
  await new Promise((r) => setTimeout(r, 800));
  ws.send(JSON.stringify({ [name]: 0 }));
  if (button) button.classList.remove("held");
  out.textContent = key[0].toUpperCase() + key.slice(1) + " held";
  out.className = "answer good";
}

async function setSwitch(pos) {
  const r = await api("POST", "input?key=" + pos);
  if (show($("keys-answer"), r, "Mode switch: " + pos)) {
    for (const b of $("switch").querySelectorAll("button")) b.setAttribute("aria-pressed", String(b.dataset.pos === pos));
  }
}

for (const b of document.querySelectorAll("[data-key]"))
  b.addEventListener("click", (e) => pressKey(b.dataset.key, $("long").checked || e.shiftKey, b));
for (const b of document.querySelectorAll("[data-pos]"))
  b.addEventListener("click", () => setSwitch(b.dataset.pos));
$("pad").addEventListener("keydown", (e) => {
  if (e.target.tagName === "INPUT" || e.altKey || e.ctrlKey || e.metaKey) return;
  const onButton = e.target.tagName === "BUTTON";
  if (KEYBOARD[e.key] && !(onButton && (e.key === "Enter" || e.key === " "))) {
    e.preventDefault();
    if (!e.repeat) pressKey(KEYBOARD[e.key], $("long").checked || e.shiftKey);
  } else if (e.key >= "1" && e.key <= "5") {
    e.preventDefault();
    setSwitch(POSITIONS[Number(e.key) - 1]);
  }
});

// ---- brightness, volume, sound ----

function showBrightness(which, value) {
  const auto = value === "auto";
  $("auto-" + which).checked = auto;
  $("bright-" + which).disabled = auto;
  if (!auto) $("bright-" + which).value = value;
  if (which === "front") ledShown = ledTable(auto ? 100 : Number(value));
  if (which === "front" && lastFront) drawFront(lastFront);
}

async function loadControls() {
  const b = await api("GET", "display/brightness");
  if (b.status === 200 && b.data) { showBrightness("front", b.data.front); showBrightness("back", b.data.back); }
  const v = await api("GET", "audio/volume");
  if (v.status === 200 && v.data) { $("volume").value = v.data.volume; $("volume-value").value = v.data.volume; }
}

for (const which of ["front", "back"])
  $("auto-" + which).addEventListener("change", () => { $("bright-" + which).disabled = $("auto-" + which).checked; });
$("light").addEventListener("submit", async (e) => {
  e.preventDefault();
  const value = (w) => ($("auto-" + w).checked ? "auto" : $("bright-" + w).value);
  const r = await api("POST", "display/brightness?front=" + value("front") + "&back=" + value("back"));
  show($("controls-answer"), r, "Brightness set");
  await loadControls();
});
$("volume").addEventListener("input", () => { $("volume-value").value = $("volume").value; });
$("volume-form").addEventListener("submit", async (e) => {
  e.preventDefault();
  show($("controls-answer"), await api("POST", "audio/volume?volume=" + $("volume").value), "Volume set");
});
$("sound").addEventListener("submit", async (e) => {
  e.preventDefault();
  const r = await api("POST", "audio/play?app_id=" + q($("sound-app").value) + "&path=" + q($("sound-path").value));
  show($("controls-answer"), r, "Playing");
});
$("sound-stop").addEventListener("click", async () => show($("controls-answer"), await api("DELETE", "audio/play"), "Stopped"));

// ---- drawing ----

const drawList = [];
let drawSerial = 0;

function formElement() {
  const type = $("draw-type").value, content = $("draw-content").value;
  const el = { id: "web" + (++drawSerial), type, x: Number($("draw-x").value), y: Number($("draw-y").value),
    display: $("draw-display").value, timeout: Number($("draw-timeout").value) || 0 };
  el[type === "text" ? "text" : "path"] = content;
  return el;
}

function renderDrawList() {
  const ol = $("draw-list");
  ol.textContent = "";
  drawList.forEach((el, i) => {
    const li = document.createElement("li");
    li.textContent = el.type + " " + JSON.stringify(el.text !== undefined ? el.text : el.path) +
      " at " + el.x + "," + el.y + " on the " + el.display + " ";
    const rm = document.createElement("button");
    rm.type = "button";
    rm.textContent = "Remove";
    rm.setAttribute("aria-label", "Remove element " + (i + 1));
    rm.onclick = () => { drawList.splice(i, 1); renderDrawList(); };
    li.append(rm);
    ol.append(li);
  });
}

$("draw-add").addEventListener("click", () => {
  if (!$("draw").reportValidity()) return;
  drawList.push(formElement());
  renderDrawList();
});
$("draw").addEventListener("submit", async (e) => {
  e.preventDefault();
  const elements = drawList.length ? drawList.slice() : [formElement()];
  const r = await api("POST", "display/draw", { app_id: $("draw-app").value, elements });
  if (show($("draw-answer"), r, "Drawn")) { drawList.length = 0; renderDrawList(); }
});
$("draw-clear").addEventListener("click", async () => show($("draw-answer"), await api("DELETE", "display/draw"), "Cleared"));

// ---- status ----

async function refreshStatus() {
  if (document.hidden) return;
  const r = await api("GET", "status");
  if (r.status === 200 && r.data) {
    const s = r.data.system || {}, p = r.data.power || {};
    $("st-version").textContent = (s.version || "?") + (s.commit_hash ? " (" + s.commit_hash + ")" : "");
    $("st-uptime").textContent = s.uptime || "?";
    $("st-battery").textContent = p.battery_charge + " % (" + p.state + ")";
    $("st-voltage").textContent = p.battery_voltage + " mV";
    $("st-current").textContent = p.battery_current + " mA";
    $("st-usb").textContent = p.usb_voltage > 0 ? p.usb_voltage + " mV" : "none";
    $("link").textContent = "Connected";
  } else {
    $("link").textContent = r.status === 0 ? "The device does not answer" : "Status: " + r.status + " " + ((r.data && r.data.error) || "");
  }
  const w = await api("GET", "wifi/status");
  if (w.status === 200 && w.data) {
    const ip = w.data.ip_config;
    $("st-wifi").textContent = w.data.state + (w.data.ssid ? " to " + w.data.ssid : "") + (ip ? ", " + ip.address : "");
  } else {
    $("st-wifi").textContent = w.status + " " + ((w.data && w.data.error) || "");
  }
  return r.status === 200;
}

// ---- files ----

let folder = "/ext";

function join(dir, name) { return dir.replace(/\/+$/, "") + "/" + name; }

function sizeText(n) { return n < 1024 ? n + " B" : n < 1048576 ? (n / 1024).toFixed(1) + " KiB" : (n / 1048576).toFixed(1) + " MiB"; }

function actionButton(text, label, fn) {
  const b = document.createElement("button");
  b.type = "button";
  b.textContent = text;
  b.setAttribute("aria-label", label);
  b.onclick = fn;
  return b;
}

// After an action the listing keeps that action's answer in view; errors always show.
async function listFolder(path, quiet) {
  const r = await api("GET", "storage/list?path=" + q(path));
  if (r.status !== 200 || !quiet) {
    const n = r.data && r.data.list ? r.data.list.length : 0;
    if (!show($("files-answer"), r, path + ": " + n + (n === 1 ? " entry" : " entries"))) return;
  }
  folder = path.replace(/\/+$/, "") || "/ext";
  $("files-path").value = folder;
  const body = $("files");
  body.textContent = "";
  const items = (r.data && r.data.list) || [];
  items.sort((a, b) => (a.type === b.type ? a.name.localeCompare(b.name) : a.type === "dir" ? -1 : 1));
  for (const it of items) {
    const tr = document.createElement("tr"), full = join(folder, it.name);
    const name = document.createElement("td"), size = document.createElement("td"), act = document.createElement("td");
    if (it.type === "dir") {
      name.append(actionButton(it.name + "/", "Open folder " + it.name, () => listFolder(full)));
      name.firstChild.className = "linkish";
      size.textContent = "folder";
    } else {
      name.textContent = it.name;
      size.textContent = sizeText(it.size);
      act.append(actionButton("Download", "Download " + it.name, () => download(full, it.name)));
    }
    act.append(actionButton("Remove", "Remove " + it.name, async () => {
      if (!confirm("Remove " + full + (it.type === "dir" ? " and everything in it" : "") + "?")) return;
      const d = await api("DELETE", "storage/remove?path=" + q(full));
      if (show($("files-answer"), d, "Removed " + full)) listFolder(folder, true);
    }));
    tr.append(name, size, act);
    body.append(tr);
  }
  if (!items.length) {
    const tr = document.createElement("tr"), td = document.createElement("td");
    td.colSpan = 3;
    td.textContent = "(empty)";
    tr.append(td);
    body.append(tr);
  }
}

async function download(path, name) {
  const r = await api("GET", "storage/read?path=" + q(path), undefined, "blob");
  if (!show($("files-answer"), r, "Downloaded " + path)) return;
  const a = document.createElement("a");
  a.href = URL.createObjectURL(r.blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

$("files-go").addEventListener("submit", (e) => { e.preventDefault(); listFolder($("files-path").value); });
$("files-up").addEventListener("click", () => {
  const up = folder.replace(/\/[^/]*$/, "");
  listFolder(up.startsWith("/ext") ? up : "/ext");
});
$("upload").addEventListener("submit", async (e) => {
  e.preventDefault();
  const file = $("upload-file").files[0];
  if (!file) return;
  const path = join(folder, file.name);
  $("files-answer").textContent = "Uploading " + path + "…";
  $("files-answer").className = "answer";
  const r = await sendWithProgress("storage/write?path=" + q(path), file, $("upload-progress"));
  if (show($("files-answer"), r, "Uploaded " + path)) listFolder(folder, true);
});
$("mkdir").addEventListener("submit", async (e) => {
  e.preventDefault();
  const path = join(folder, $("mkdir-name").value);
  const r = await api("POST", "storage/mkdir?path=" + q(path));
  if (show($("files-answer"), r, "Made " + path)) { $("mkdir-name").value = ""; listFolder(folder, true); }
});

// ---- Wi-Fi ----

async function wifi(method, path, good, body) {
  const out = $("wifi-answer");
  out.textContent = "…";
  out.className = "answer";
  const r = await api(method, "wifi/" + path, body);
  show(out, r, good);
  return r;
}

$("wifi-scan").addEventListener("click", async () => {
  const r = await wifi("GET", "networks", "Scanned");
  if (r.status !== 200 || !r.data) return;
  const ul = $("networks");
  ul.textContent = "";
  $("wifi-answer").textContent = r.data.count + " network" + (r.data.count === 1 ? "" : "s") + " found";
  for (const n of r.data.networks || []) {
    const li = document.createElement("li");
    li.append(actionButton(n.ssid + " (" + n.security + ", " + n.rssi + ")", "Choose " + n.ssid, () => {
      $("wifi-ssid").value = n.ssid;
      $("wifi-security").value = n.security;
      $("wifi-pass").focus();
    }));
    li.firstChild.className = "linkish";
    ul.append(li);
  }
});
$("wifi-enable").addEventListener("click", () => wifi("POST", "enable", "Wi-Fi enabled"));
$("wifi-disable").addEventListener("click", () => wifi("POST", "disable", "Wi-Fi disabled"));
$("wifi-disconnect").addEventListener("click", () => wifi("POST", "disconnect", "Disconnected"));
$("wifi-forget").addEventListener("click", () => wifi("POST", "forget", "Forgotten"));
$("wifi-connect").addEventListener("submit", async (e) => {
  e.preventDefault();
  const body = { ssid: $("wifi-ssid").value, password: $("wifi-pass").value, security: $("wifi-security").value,
    ip_config: { ip_method: "dhcp", ip_type: "ipv4" } };
  const r = await wifi("POST", "connect", "Connected", body);
  if (r.status === 200) { $("wifi-pass").value = ""; refreshStatus(); }
});

// ---- update ----

$("update").addEventListener("submit", async (e) => {
  e.preventDefault();
  const file = $("update-file").files[0];
  if (!file) return;
  const out = $("update-answer");
  out.textContent = "Sending " + file.name + "…";
  out.className = "answer";
  const name = file.name.replace(/\.tar$/i, "").slice(0, 31);
  const r = await sendWithProgress("update?name=" + q(name), file, $("update-progress"));
  if (!show(out, r)) return;
  out.textContent = ((r.data && r.data.message) || "Update accepted.") + " Waiting for the restart…";
  // The device restarts once this connection has closed: wait until it answers again.
  const since = Date.now();
  await new Promise((res) => setTimeout(res, 3000));
  while (Date.now() - since < 600000) {
    const v = await api("GET", "version");
    if (v.status === 200) { out.textContent = "The device restarted."; loadControls(); return; }
    await new Promise((res) => setTimeout(res, 2000));
  }
  out.textContent = "The device has not answered since the update.";
  out.className = "answer bad";
});

// ---- start ----

$("key-again").addEventListener("click", async () => {
  keyDeclined = false;
  const key = await askKey("This device asks for its API key.");
  if (key === null) { keyDeclined = true; return; }
  apiKey = key;
  $("key-again").hidden = true;
  refreshStatus();
  loadControls();
});

(async () => {
  // The first call settles the key (if one is asked for) before the sockets open.
  await refreshStatus();
  away = document.hidden;
  for (const s of STREAMS) openStream(s);
  document.addEventListener("visibilitychange", () => setAway(document.hidden));
  addEventListener("pagehide", () => setAway(true));
  addEventListener("pageshow", (e) => { if (e.persisted) setAway(document.hidden); });
  await loadControls();
  listFolder("/ext", true);
  setInterval(refreshStatus, 5000);
  setInterval(stillFrames, 1000);
})();
