/*
 * Holds the viewer's web page, with its styles and script, as one constant text. The script runs
 * three independent loops against the server: the source list every 2 seconds, the status line
 * every 250 ms, and the image, which asks for a new frame when the last one has loaded, failed or
 * run out of time. Clicking a source calls /select and then reads the list again, so the
 * highlighted button follows the server's state and not the click. The paths and JSON keys in the
 * script have to match the server's routes and documents.
 */
#include "viewer/http_page.h"

namespace tavrel::viewer {
namespace {

// The HTML delimiter lets the page contain quotes and parentheses freely, as long as the closing
// sequence does not occur in it. Labels are set through textContent, so markup in a source name
// shows as text. A null number counts as 0: millis gives "0.0ms", and clock turns 3725 seconds
// into "1:02:05". One timer serves both the pause before a frame and its time limit, so nextFrame
// clears it first. A frame loaded in 20 ms is followed by a pause of about 47 ms, and one that
// took 10 s raises the limit to 30 s.
constexpr std::string_view kPage = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>tavrel viewer</title>
<style>
body { background: #111; color: #ccc; font: 14px system-ui, sans-serif; margin: 0; text-align: center; }
#bar { padding: 8px; }
#hud { padding: 4px; color: #9c9; font-variant-numeric: tabular-nums; min-height: 1.2em; }
#f { max-width: 100vw; max-height: 82vh; image-rendering: pixelated; background: #000; }
button { margin: 3px; padding: 4px 10px; background: #222; color: #ccc; border: 1px solid #444;
         border-radius: 4px; cursor: pointer; }
button.sel { font-weight: bold; border-color: #888; background: #333; }
</style>
</head>
<body>
<div id="bar"></div>
<div id="ctl"><button id="end" title="end the current episode and advance (n)">end episode &#9656;</button></div>
<div id="hud"></div>
<img id="f" alt="waiting for frames&#8230;">
<script>
"use strict";
const bar = document.getElementById("bar");
const hud = document.getElementById("hud");
const img = document.getElementById("f");

// A request lost on the way (a tunnel that dropped its connection answers
// neither way) would otherwise wait for ever and hold one of the browser's
// few connections to the viewer; the next refresh asks again.
const requestLimit = 4000;
function fetchWithin(url) { return fetch(url, {signal: AbortSignal.timeout(requestLimit)}); }

function refreshSources() {
  fetchWithin("/sources.json").then(r => r.json()).then(doc => {
    bar.textContent = "";
    doc.sources.forEach((label, i) => {
      const b = document.createElement("button");
      b.textContent = label;
      if (i === doc.selected) b.className = "sel";
      b.onclick = () => { fetchWithin("/select?i=" + i).then(refreshSources, () => {}); };
      bar.appendChild(b);
    });
  }).catch(() => {});
}

function two(n) { return String(n).padStart(2, "0"); }

function clock(elapsed) {
  let s = Math.floor(Number(elapsed) || 0);
  if (!(s > 0)) s = 0;
  const m = Math.floor(s / 60);
  if (m >= 60) return Math.floor(m / 60) + ":" + two(m % 60) + ":" + two(s % 60);
  return m + ":" + two(s % 60);
}

function millis(v) {
  v = Number(v) || 0;
  return (v < 10 ? v.toFixed(1) : String(Math.round(v))) + "ms";
}

function hudLine(h) {
  const parts = [];
  if (h.episodes > 0) parts.push("ep " + h.episode + "/" + h.episodes);
  parts.push("step " + h.step);
  parts.push(clock(h.elapsed_s));
  if (h.seed >= 0) parts.push("seed " + h.seed);
  parts.push("model " + millis(h.model_ms));
  parts.push("env " + millis(h.env_ms));
  if (h.sps) parts.push(Number(h.sps).toFixed(1) + " sps");
  if (h.fps) parts.push(Math.round(h.fps) + " fps");
  if (h.chunk_len > 1) parts.push("chunk " + h.chunk_pos + "/" + h.chunk_len);
  if (h.width > 0) parts.push(h.width + "\u00d7" + h.height);
  parts.push("R " + (Number(h.reward) || 0).toFixed(2));
  if (h.outcome) parts.push(h.outcome);
  return parts.join("   \u00b7   ");
}

function refreshHud() {
  fetchWithin("/hud.json").then(r => r.json()).then(h => { hud.textContent = hudLine(h); }).catch(() => {});
}

document.getElementById("end").onclick = () => { fetchWithin("/skip").catch(() => {}); };
refreshSources();
setInterval(refreshSources, 2000);
setInterval(refreshHud, 250);
// The next frame is asked for only once the previous one has loaded or
// failed: a new address would abort the load in flight, and over a slow
// link no frame would ever arrive. At most 15 a second. A load still going
// after its time limit was lost on the way: it is abandoned (the new address
// aborts it) and the next frame asked for. The limit is a few times what the
// last frame took, so a link on which a whole frame takes longer than
// the first limit still shows frames; each abandoned load doubles it.
const framePeriod = 1000 / 15;
let frameLimit = requestLimit;
let frameAsked = 0;
let frameTimer = 0;
function nextFrame() {
  clearTimeout(frameTimer);
  const wait = Math.max(0, frameAsked + framePeriod - Date.now());
  frameTimer = setTimeout(askFrame, wait);
}
function askFrame() {
  frameAsked = Date.now();
  img.src = "/frame?t=" + frameAsked;
  frameTimer = setTimeout(() => { frameLimit = Math.min(2 * frameLimit, 60000); nextFrame(); }, frameLimit);
}
img.onload = () => { frameLimit = Math.max(requestLimit, 3 * (Date.now() - frameAsked)); nextFrame(); };
img.onerror = nextFrame;
nextFrame();
</script>
</body>
</html>
)HTML";

}  // namespace

// The view points to a literal that lives as long as the program, so it stays valid without a
// copy.
std::string_view viewer_page_html() { return kPage; }

}  // namespace tavrel::viewer
