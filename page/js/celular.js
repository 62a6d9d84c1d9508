// The studio end of the phone camera: starts the host's phone server for the link and QR code, answers the
// phone's WebRTC offer and hands the phone's video to the controller. The host only relays the connection
// messages ("celular:sinal" from the phone, celular.send to it); the video comes straight from the phone.

const GATHER_WAIT_MS = 2500;

// Every candidate goes inside the answer: wait for gathering to finish, but never longer than 2.5 s.
function gathered(pc) {
  return new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    const done = () => {
      clearTimeout(timer);
      pc.removeEventListener('icegatheringstatechange', check);
      resolve();
    };
    const check = () => {
      if (pc.iceGatheringState === 'complete') done();
    };
    const timer = setTimeout(done, GATHER_WAIT_MS);
    pc.addEventListener('icegatheringstatechange', check);
  });
}

export class PhoneCamera {
  constructor({ onStream, onStatus, onFacing } = {}) {
    this.pc = null;
    this.onStream = onStream;
    this.onStatus = onStatus;
    this.onFacing = onFacing;
    window.velko?.celular?.onSignal((m) => {
      this.signal(m).catch((e) => this.onStatus?.('erro', e?.message ?? String(e)));
    });
  }

  get available() {
    return Boolean(window.velko?.celular);
  }

  get connected() {
    return this.pc?.connectionState === 'connected';
  }

  open() {
    return window.velko.celular.start();
  }

  async signal(m) {
    switch (m?.type) {
      case 'hello':
        this.close(false);
        this.onStatus?.('conectando');
        return;
      case 'offer':
        return this.#answer(m);
      case 'facing':
        this.onFacing?.(m.facing);
        return;
      case 'bye':
        this.close(false);
        this.onStatus?.('encerrado');
        return;
      default:
    }
  }

  close(notify = true) {
    const pc = this.pc;
    if (!pc) return;
    this.pc = null;
    if (notify) window.velko.celular.send({ type: 'bye' }).catch(() => {});
    pc.close();
  }

  // A newer hello or offer may replace the connection while this one is being answered; the superseded
  // answer then stops quietly instead of reporting the closed connection as an error.
  async #answer(m) {
    this.close(false);
    const pc = new RTCPeerConnection({ iceServers: [] });
    this.pc = pc;
    pc.addEventListener('track', (e) => this.onStream?.(e.streams[0] ?? new MediaStream([e.track])));
    pc.addEventListener('connectionstatechange', () => this.onStatus?.(pc.connectionState));
    try {
      await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
      // The phone is on the same local network: the lowest delay is worth a less smooth picture.
      for (const receiver of pc.getReceivers()) {
        try {
          receiver.jitterBufferTarget = 0;
        } catch {
          // a browser without the setting keeps its own
        }
      }
      await pc.setLocalDescription(await pc.createAnswer());
      await gathered(pc);
      if (this.pc !== pc) return;
      await window.velko.celular.send({ type: 'answer', sdp: pc.localDescription.sdp });
    } catch (e) {
      if (this.pc === pc) throw e;
      return;
    }
    if (m.facing) this.onFacing?.(m.facing);
  }
}

// ---- The phone's controls in the studio ----

const STATUS_TEXT = {
  conectando: 'conectando…',
  connected: 'conectado ✓',
  disconnected: 'sinal fraco, reconectando…',
  failed: 'falhou — no celular, toque em Começar de novo',
  encerrado: 'o celular parou',
  erro: 'erro',
};
const PHONE_OPTION = 'celular';
const CLOSE_AFTER_STREAM_MS = 900;

// The QR code is the host's own SVG; it still goes in as a parsed SVG element without scripts or handlers, so
// that a picture can never run anything in the studio's page.
function qrElement(markup, doc) {
  const parsed = new DOMParser().parseFromString(String(markup ?? ''), 'image/svg+xml');
  const svg = parsed.documentElement;
  if (!svg || svg.localName !== 'svg' || parsed.querySelector('parsererror')) return null;
  for (const node of [svg, ...svg.querySelectorAll('*')]) {
    if (node.localName === 'script' || node.localName === 'foreignObject') {
      node.remove();
      continue;
    }
    for (const a of [...node.attributes]) {
      if (/^on/i.test(a.name) || /^\s*javascript:/i.test(a.value)) node.removeAttribute(a.name);
    }
  }
  return doc.importNode(svg, true);
}

export function controles(studio, doc = document) {
  const { sources, comp, toast } = studio;
  const byId = (id) => doc.getElementById(id);
  const el = {
    btn: byId('phoneBtn'),
    dlg: byId('phoneDlg'),
    close: byId('phoneClose'),
    qr: byId('phoneQr'),
    url: byId('phoneUrl'),
    status: byId('phoneStatus'),
    camSelect: byId('camSelect'),
    mirror: byId('camMirror'),
  };
  let closeTimer = 0;

  const phone = new PhoneCamera({
    onStream(stream) {
      let option = [...el.camSelect.options].find((o) => o.value === PHONE_OPTION);
      if (!option) {
        option = new Option('Celular (Wi-Fi)', PHONE_OPTION);
        el.camSelect.append(option);
      }
      el.camSelect.value = PHONE_OPTION;
      sources.camera.setStream(stream, 'Celular');
      if (el.dlg.open) {
        clearTimeout(closeTimer);
        closeTimer = setTimeout(() => el.dlg.open && el.dlg.close(), CLOSE_AFTER_STREAM_MS);
      }
      toast('Câmera do celular conectada.');
    },
    onStatus(status, detail) {
      const label = STATUS_TEXT[status] ?? String(status);
      el.status.textContent = detail ? `${label}: ${detail}` : label;
      if (status === 'encerrado' && el.camSelect.value === PHONE_OPTION) toast('A câmera do celular parou.', true);
    },
    onFacing(facing) {
      // Not stored: the front camera is mirrored like a selfie only while the phone uses it.
      comp.camera.mirror = facing === 'user';
      el.mirror.checked = comp.camera.mirror;
    },
  });

  if (!phone.available) {
    el.btn.hidden = true;
    return null;
  }

  async function abrir() {
    try {
      const started = await phone.open();
      el.qr.replaceChildren(...[qrElement(started?.qr, doc)].filter(Boolean));
      el.url.textContent = String(started?.url ?? '');
      if (!phone.connected) el.status.textContent = 'aguardando o celular';
      if (!el.dlg.open) el.dlg.showModal();
    } catch (e) {
      toast(`Não consegui ligar a câmera do celular: ${e?.message ?? e}`, true);
    }
  }

  el.btn.addEventListener('click', abrir);
  el.close.addEventListener('click', () => el.dlg.close());

  return {
    phone,
    celular: {
      abrir,
      // Another camera chosen: the phone is told and its connection closed.
      fechar: () => phone.close(),
    },
  };
}
