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
