// The page a phone gets for GET /: one self-contained document, style and script inline, since the server
// serves nothing else. It captures the phone's camera and sends it to the studio page over WebRTC; the
// connection messages go through /sinal, the video goes straight across the local network.
#include "celular.h"

namespace vp {

// start() opens the camera, posts `hello`, then the offer, and poll() brings back the answer;
// every /sinal request repeats the link's `t`. `pc` doubles as the running flag: stop() clears it
// before closing, so late state events of the old connection are ignored and poll()'s loop ends
// after its current fetch. If a new start comes first, `polling` keeps a second loop from opening
// and the old one serves the new connection. failed() calls stop() before writing its text,
// because stop() resets hint and status. The text must not contain the sequence that closes the
// raw string.
const std::string_view PHONE_PAGE = R"page(<!doctype html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1, viewport-fit=cover">
<meta name="apple-mobile-web-app-capable" content="yes">
<meta name="theme-color" content="#0d0f14">
<title>Vandrel Pradnel — câmera do celular</title>
<style>
* { box-sizing: border-box; }
html, body { margin: 0; height: 100%; }
body {
  display: flex; flex-direction: column; gap: 14px;
  padding: max(16px, env(safe-area-inset-top)) 16px max(16px, env(safe-area-inset-bottom));
  background: #0d0f14; color: #e9ebf0;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif; font-size: 16px;
}
header { display: flex; align-items: center; gap: 10px; font-weight: 700; font-size: 18px; }
.spot {
  width: 14px; height: 14px; border-radius: 50%; flex: none;
  background: radial-gradient(circle, #fff3d6, #ffb23f 45%, #b8641a);
  box-shadow: 0 0 14px rgba(255, 178, 63, .6);
}
#status {
  margin-left: auto; font-size: 13px; font-weight: 600; padding: 5px 11px; border-radius: 999px;
  background: #1a1e27; color: #a3abba;
}
#status.on { background: rgba(36, 195, 178, .16); color: #24c3b2; }
#status.err { background: rgba(255, 77, 77, .16); color: #ff6b6b; }
.view { position: relative; flex: 1; min-height: 0; border-radius: 18px; background: #000; overflow: hidden; }
#preview { display: block; width: 100%; height: 100%; object-fit: cover; }
#hint {
  position: absolute; inset: 0; display: flex; align-items: center; justify-content: center;
  padding: 24px; text-align: center; color: #a3abba; line-height: 1.5;
}
#hint[hidden] { display: none; }
.row { display: flex; gap: 10px; }
.row > * { flex: 1 1 0; min-width: 0; }
button {
  min-height: 56px; border-radius: 14px; border: 1px solid #262b36; background: #13161d; color: #e9ebf0;
  font-family: inherit; font-size: 16px; font-weight: 600;
}
button.main { background: #ffb23f; border-color: #ffb23f; color: #1a1206; }
button.stop { background: rgba(255, 77, 77, .16); color: #ff6b6b; border-color: rgba(255, 77, 77, .4); }
select {
  min-height: 48px; border-radius: 12px; border: 1px solid #262b36; background: #13161d; color: #e9ebf0;
  padding: 0 12px; font-family: inherit; font-size: 16px;
}
.note { margin: 0; font-size: small; color: #8b93a3; text-align: center; line-height: 1.4; }
</style>
</head>
<body>
<header><span class="spot"></span>Vandrel Pradnel<span id="status">pronto</span></header>
<div class="view">
<video id="preview" autoplay muted playsinline></video>
<div id="hint">Toque em&nbsp;<b>Começar</b>&nbsp;e permita o uso da câmera.</div>
</div>
<div class="row">
<select id="quality" aria-label="Qualidade">
<option value="1920x1080" selected>1080p</option>
<option value="1280x720">720p (mais leve)</option>
</select>
<button id="flip" type="button" aria-label="Trocar câmera">Trocar câmera</button>
</div>
<button id="go" type="button" class="main">Começar</button>
<p class="note">Deixe esta página aberta. A tela fica acesa enquanto transmite.</p>
<script>
'use strict';
const GATHER_WAIT_MS = 2500;
const POLL_RETRY_MS = 1500;
const MAX_BITRATE = 8000000;
const MAX_FPS = 30;

const statusPill = document.getElementById('status');
const preview = document.getElementById('preview');
const hint = document.getElementById('hint');
const quality = document.getElementById('quality');
const flip = document.getElementById('flip');
const go = document.getElementById('go');
const HINT = hint.innerHTML;

const query = new URLSearchParams(location.search);
const token = query.get('t') || '';
let facing = 'environment';
let stream = null;
let pc = null;
let wake = null;
let polling = false;
let starting = false;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function status(text, kind) {
  statusPill.textContent = text;
  statusPill.className = kind || '';
}

async function post(message) {
  const r = await fetch('/sinal?t=' + token, { method: 'POST', body: JSON.stringify(message) });
  if (!r.ok) throw new Error('o Pradnel respondeu ' + r.status);
}

async function camera() {
  const [width, height] = quality.value.split('x').map(Number);
  if (stream) stream.getTracks().forEach((t) => t.stop());
  stream = null;
  stream = await navigator.mediaDevices.getUserMedia({
    audio: false,
    video: { facingMode: facing, width: { ideal: width }, height: { ideal: height }, frameRate: { ideal: MAX_FPS, max: MAX_FPS } },
  });
  preview.srcObject = stream;
  hint.hidden = true;
  return stream.getVideoTracks()[0];
}

// Every candidate goes inside the offer: wait for gathering to finish, but never longer than 2.5 s.
function gathered(conn) {
  return new Promise((resolve) => {
    if (conn.iceGatheringState === 'complete') return resolve();
    const done = () => {
      clearTimeout(timer);
      conn.removeEventListener('icegatheringstatechange', check);
      resolve();
    };
    const check = () => {
      if (conn.iceGatheringState === 'complete') done();
    };
    const timer = setTimeout(done, GATHER_WAIT_MS);
    conn.addEventListener('icegatheringstatechange', check);
  });
}

// H.264 first: phones encode it in hardware, which keeps them cool.
function preferH264(conn, sender) {
  const caps = window.RTCRtpSender && RTCRtpSender.getCapabilities && RTCRtpSender.getCapabilities('video');
  const transceiver = conn.getTransceivers().find((t) => t.sender === sender);
  if (!caps || !transceiver || !transceiver.setCodecPreferences) return;
  const isH264 = (c) => /h264/i.test(c.mimeType);
  transceiver.setCodecPreferences([...caps.codecs.filter(isH264), ...caps.codecs.filter((c) => !isH264(c))]);
}

async function limitSending(sender) {
  try {
    const params = sender.getParameters();
    if (!params.encodings || !params.encodings.length) params.encodings = [{}];
    params.encodings[0].maxBitrate = MAX_BITRATE;
    params.encodings[0].maxFramerate = MAX_FPS;
    await sender.setParameters(params);
  } catch (e) {}
}

async function lockScreen() {
  try {
    wake = navigator.wakeLock ? await navigator.wakeLock.request('screen') : null;
  } catch (e) {
    wake = null;
  }
}

async function start() {
  starting = true;
  status('conectando…');
  try {
    const track = await camera();
    const conn = new RTCPeerConnection({ iceServers: [] });
    pc = conn;
    const sender = conn.addTrack(track, stream);
    preferH264(conn, sender);
    conn.addEventListener('connectionstatechange', () => {
      if (pc !== conn) return;
      const state = conn.connectionState;
      if (state === 'connected') status('ao vivo no Pradnel', 'on');
      else if (state === 'failed') status('falhou — toque em Começar de novo', 'err');
      else if (state === 'disconnected') status('reconectando…');
    });
    await post({ type: 'hello' });
    await conn.setLocalDescription(await conn.createOffer());
    await gathered(conn);
    await post({ type: 'offer', sdp: conn.localDescription.sdp, facing });
    poll();
    await limitSending(sender);
    await lockScreen();
    go.textContent = 'Parar';
    go.className = 'stop';
  } catch (e) {
    failed(e);
  } finally {
    starting = false;
  }
}

function failed(e) {
  stop();
  status('erro', 'err');
  hint.textContent = 'Não consegui usar a câmera: ' + (e && e.message ? e.message : String(e));
}

function stop(text) {
  const conn = pc;
  pc = null;
  if (conn) {
    post({ type: 'bye' }).catch(() => {});
    conn.close();
  }
  if (stream) stream.getTracks().forEach((t) => t.stop());
  stream = null;
  if (wake) wake.release().catch(() => {});
  wake = null;
  preview.srcObject = null;
  hint.innerHTML = HINT;
  hint.hidden = false;
  go.textContent = 'Começar';
  go.className = 'main';
  status(text || 'parado');
}

async function poll() {
  if (polling) return;
  polling = true;
  try {
    while (pc) {
      let messages;
      try {
        const r = await fetch('/sinal?t=' + token, { cache: 'no-store' });
        if (!r.ok) throw new Error('o Pradnel respondeu ' + r.status);
        messages = await r.json();
        if (!Array.isArray(messages)) throw new Error('resposta inválida');
      } catch (e) {
        await sleep(POLL_RETRY_MS);
        continue;
      }
      for (const m of messages) {
        if (m && m.type === 'answer' && pc) await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp }).catch(() => {});
        else if (m && m.type === 'bye' && pc) stop('O Pradnel encerrou');
      }
    }
  } finally {
    polling = false;
  }
}

// A new camera or size replaces the track being sent; the connection and its offer stay.
async function swapTrack() {
  if (!pc) return;
  try {
    const track = await camera();
    const sender = pc && pc.getSenders()[0];
    if (sender) await sender.replaceTrack(track);
  } catch (e) {
    return failed(e);
  }
  post({ type: 'facing', facing }).catch(() => {});
}

go.addEventListener('click', () => {
  if (starting) return;
  if (pc) stop();
  else start();
});
flip.addEventListener('click', () => {
  facing = facing === 'environment' ? 'user' : 'environment';
  swapTrack();
});
quality.addEventListener('change', swapTrack);
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && pc) lockScreen();
});
if (!query.has('t')) status('link sem senha', 'err');
</script>
</body>
</html>
)page";

} // namespace vp
