// Stand-in for the meetings' media SDK, served in place of vendor/livekit-client.esm.mjs. It has the names
// and shapes of the real module that the meeting uses (the SDK test checks each of them against the real
// one), and no media server behind it: the test plays the room through `globalThis.__livekit`:
//
//   __livekit.rooms                      every Room made, with .options, .url, .token, .published, .disconnects
//   __livekit.failConnect = 'texto'      the next connect() rejects with that message
//   __livekit.join(identity, name, { camera, screen, mic })   a remote participant with real tracks
//   __livekit.leave(identity)
//   __livekit.share(identity, on)        starts or stops a screen share
//   __livekit.speak(...identities)       the active speakers, loudest first ('' for this person)
//   __livekit.drop()                     the server ends the connection
//
// Remote tracks are real MediaStreamTracks: video from a painted canvas, sound from an oscillator.

export const RoomEvent = {
  Disconnected: 'disconnected',
  ParticipantConnected: 'participantConnected',
  ParticipantDisconnected: 'participantDisconnected',
  TrackSubscribed: 'trackSubscribed',
  TrackUnsubscribed: 'trackUnsubscribed',
  TrackMuted: 'trackMuted',
  TrackUnmuted: 'trackUnmuted',
  ActiveSpeakersChanged: 'activeSpeakersChanged',
  Reconnecting: 'reconnecting',
  Reconnected: 'reconnected',
};

export const Track = {
  Source: { Camera: 'camera', Microphone: 'microphone', ScreenShare: 'screen_share' },
};

class Emitter {
  #handlers = new Map();
  on(event, fn) {
    if (!this.#handlers.has(event)) this.#handlers.set(event, []);
    this.#handlers.get(event).push(fn);
    return this;
  }
  emit(event, ...args) {
    for (const fn of this.#handlers.get(event) ?? []) fn(...args);
  }
}

class RemoteTrack {
  constructor(mediaStreamTrack, source) {
    this.mediaStreamTrack = mediaStreamTrack;
    this.source = source;
    this.attachedElements = [];
  }
  attach(element) {
    element.srcObject = new MediaStream([this.mediaStreamTrack]);
    if (!this.attachedElements.includes(element)) this.attachedElements.push(element);
    return element;
  }
  detach(element) {
    if (element.srcObject) element.srcObject = null;
    this.attachedElements = this.attachedElements.filter((e) => e !== element);
    return element;
  }
}

class LocalTrack {
  constructor(mediaStreamTrack, source) {
    this.mediaStreamTrack = mediaStreamTrack;
    this.source = source;
    this.isMuted = false;
  }
  async mute() {
    this.isMuted = true;
    this.mediaStreamTrack.enabled = false;
    return this;
  }
  async unmute() {
    this.isMuted = false;
    this.mediaStreamTrack.enabled = true;
    return this;
  }
}

class Participant {
  constructor(identity, name) {
    this.identity = identity;
    this.name = name;
    this.isSpeaking = false;
    this.publications = new Map();
  }
  getTrackPublication(source) {
    return this.publications.get(source);
  }
  get isMicrophoneEnabled() {
    const pub = this.publications.get(Track.Source.Microphone);
    return Boolean(pub && !pub.isMuted);
  }
}

class LocalParticipant extends Participant {
  constructor(room) {
    super('eu-local', 'Eu');
    this.room = room;
  }
  async publishTrack(track, options = {}) {
    const local = new LocalTrack(track, options.source);
    const publication = { track: local, source: options.source, isMuted: false, options };
    this.publications.set(options.source, publication);
    this.room.published.push({ track, options });
    return publication;
  }
}

// A test picture: a canvas with the person's colour, kept painting so the track has frames.
function paintedTrack(colour) {
  const canvas = document.createElement('canvas');
  canvas.width = 320;
  canvas.height = 180;
  const g = canvas.getContext('2d');
  let n = 0;
  const paint = () => {
    g.fillStyle = colour;
    g.fillRect(0, 0, 320, 180);
    g.fillStyle = '#fff';
    g.fillRect((n += 4) % 320, 80, 20, 20);
  };
  paint();
  const timer = setInterval(paint, 100);
  const track = canvas.captureStream(10).getVideoTracks()[0];
  track.addEventListener('ended', () => clearInterval(timer));
  return track;
}

let audioContext = null;
function toneTrack(freq) {
  audioContext ??= new AudioContext();
  const osc = audioContext.createOscillator();
  osc.frequency.value = freq;
  const out = audioContext.createMediaStreamDestination();
  osc.connect(out);
  osc.start();
  return out.stream.getAudioTracks()[0];
}

const COLOURS = ['#c0392b', '#27ae60', '#8e44ad', '#d35400'];

const control = {
  rooms: [],
  failConnect: null,
  failStartAudio: false,
  get room() {
    return this.rooms.findLast((r) => r.state === 'connected') ?? null;
  },
  join(identity, name, { camera = true, screen = false, mic = true } = {}) {
    const room = this.room;
    const p = new Participant(identity, name);
    room.remoteParticipants.set(identity, p);
    room.emit(RoomEvent.ParticipantConnected, p);
    const colour = COLOURS[room.remoteParticipants.size % COLOURS.length];
    if (camera) this.publish(identity, Track.Source.Camera, paintedTrack(colour));
    if (screen) this.publish(identity, Track.Source.ScreenShare, paintedTrack('#2c3e50'));
    if (mic) this.publish(identity, Track.Source.Microphone, toneTrack(300 + 100 * room.remoteParticipants.size));
    return p;
  },
  publish(identity, source, mediaStreamTrack) {
    const room = this.room;
    const p = room.remoteParticipants.get(identity);
    const track = new RemoteTrack(mediaStreamTrack, source);
    const pub = { track, source, isMuted: false, trackSid: `${identity}-${source}` };
    p.publications.set(source, pub);
    room.emit(RoomEvent.TrackSubscribed, track, pub, p);
  },
  unpublish(identity, source) {
    const room = this.room;
    const p = room.remoteParticipants.get(identity);
    const pub = p.publications.get(source);
    if (!pub) return;
    p.publications.delete(source);
    pub.track.mediaStreamTrack.stop();
    room.emit(RoomEvent.TrackUnsubscribed, pub.track, pub, p);
  },
  mute(identity, source, muted = true) {
    const room = this.room;
    const p = room.remoteParticipants.get(identity);
    const pub = p.publications.get(source);
    pub.isMuted = muted;
    room.emit(muted ? RoomEvent.TrackMuted : RoomEvent.TrackUnmuted, pub, p);
  },
  share(identity, on = true) {
    if (on) this.publish(identity, Track.Source.ScreenShare, paintedTrack('#2c3e50'));
    else this.unpublish(identity, Track.Source.ScreenShare);
  },
  leave(identity) {
    const room = this.room;
    const p = room.remoteParticipants.get(identity);
    if (!p) return;
    for (const source of [...p.publications.keys()]) this.unpublish(identity, source);
    room.remoteParticipants.delete(identity);
    room.activeSpeakers = room.activeSpeakers.filter((s) => s !== p);
    room.emit(RoomEvent.ParticipantDisconnected, p);
  },
  speak(...identities) {
    const room = this.room;
    const everyone = [room.localParticipant, ...room.remoteParticipants.values()];
    const speakers = identities.map((id) => (id === '' ? room.localParticipant : room.remoteParticipants.get(id)));
    for (const p of everyone) p.isSpeaking = speakers.includes(p);
    room.activeSpeakers = speakers;
    room.emit(RoomEvent.ActiveSpeakersChanged, speakers);
  },
  reconnecting() {
    this.room.emit(RoomEvent.Reconnecting);
  },
  reconnected() {
    this.room.emit(RoomEvent.Reconnected);
  },
  drop() {
    const room = this.room;
    room.state = 'disconnected';
    room.emit(RoomEvent.Disconnected, 'server');
  },
};
globalThis.__livekit = control;

export class Room extends Emitter {
  constructor(options = {}) {
    super();
    this.options = options;
    this.state = 'new';
    this.remoteParticipants = new Map();
    this.activeSpeakers = [];
    this.localParticipant = new LocalParticipant(this);
    this.published = [];
    this.disconnects = [];
    this.audioStarted = false;
    control.rooms.push(this);
  }
  async connect(url, token) {
    this.url = url;
    this.token = token;
    if (control.failConnect) {
      const message = control.failConnect;
      control.failConnect = null;
      throw new Error(message);
    }
    this.state = 'connected';
  }
  async startAudio() {
    if (control.failStartAudio) throw new Error('o navegador recusou o som');
    this.audioStarted = true;
  }
  async disconnect(stopTracks = true) {
    this.disconnects.push({ stopTracks });
    if (this.state === 'disconnected') return;
    this.state = 'disconnected';
    // As the real SDK does: a disconnect asked for by this side also reports Disconnected.
    this.emit(RoomEvent.Disconnected, 'client');
  }
}
