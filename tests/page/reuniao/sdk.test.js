// The media SDK as the product ships it: the host serves the real module from the npm package, and every name
// and shape the meeting (and the conversation recorder, through the room) relies on exists in it. The same
// checks run on the tests' stand-in, so the stand-in cannot drift from the real SDK.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost, openPage } from '../support/host.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const STAND_IN = readFileSync(join(ROOT, 'tests/support/livekit/sdk-stand-in.mjs'), 'utf8');

let host;
let opened;

before(async () => {
  host = await startHost();
  opened = await openPage(host, {
    prepare: async (context) => {
      await context.route('**/js/app.js', (route) => route.abort());
      await context.route('**/prova/livekit-client.mjs', (route) =>
        route.fulfill({ contentType: 'text/javascript', body: STAND_IN }),
      );
    },
  });
});

after(async () => {
  await opened?.close();
  await host?.stop();
});

// Evaluated in the page for one module: what the meeting uses, each entry true when present.
function shapeOf(url) {
  return opened.page.evaluate(async (u) => {
    const m = await import(u);
    const events = ['Disconnected', 'ParticipantConnected', 'ParticipantDisconnected', 'TrackSubscribed',
      'TrackUnsubscribed', 'TrackMuted', 'TrackUnmuted', 'ActiveSpeakersChanged', 'Reconnecting', 'Reconnected'];
    const room = new m.Room({ adaptiveStream: false, dynacast: true });
    const local = room.localParticipant;
    const fn = (o, name) => typeof o?.[name] === 'function';
    const shape = {
      events: Object.fromEntries(events.map((e) => [e, m.RoomEvent?.[e] ?? null])),
      sources: ['Camera', 'Microphone', 'ScreenShare'].map((s) => m.Track?.Source?.[s] ?? null),
      options: [room.options?.adaptiveStream, room.options?.dynacast],
      room: ['on', 'connect', 'startAudio', 'disconnect'].map((f) => fn(room, f)),
      lists: [room.remoteParticipants instanceof Map, Array.isArray(room.activeSpeakers)],
      local: [fn(local, 'publishTrack'), fn(local, 'getTrackPublication'), 'isSpeaking' in local, 'identity' in local],
    };
    await room.disconnect?.();
    return shape;
  }, url);
}

// Members of the classes the real module exports: remote participants, tracks and publications.
function classesOfReal() {
  return opened.page.evaluate(async () => {
    const m = await import('/vendor/livekit-client.esm.mjs');
    const has = (C, name) => Boolean(C?.prototype) && name in C.prototype;
    return {
      remoteParticipant: ['getTrackPublication', 'isMicrophoneEnabled'].map((n) => has(m.RemoteParticipant, n)),
      participantBase: m.RemoteParticipant.prototype instanceof m.Participant,
      remoteTrack: ['attach', 'detach', 'mediaStreamTrack'].map((n) => has(m.RemoteTrack, n)),
      localTrack: ['mute', 'unmute'].map((n) => has(m.LocalTrack, n)),
      publication: has(m.TrackPublication, 'isMuted'),
    };
  });
}

const EXPECTED = {
  events: {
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
  },
  // The conversation recorder names the microphone by its value.
  sources: ['camera', 'microphone', 'screen_share'],
  options: [false, true],
  room: [true, true, true, true],
  lists: [true, true],
  local: [true, true, true, true],
};

test('the served module is the npm package byte for byte', async () => {
  const served = await opened.page.evaluate(() => fetch('/vendor/livekit-client.esm.mjs').then((r) => r.text()));
  const packaged = readFileSync(join(ROOT, 'node_modules/livekit-client/dist/livekit-client.esm.mjs'), 'utf8');
  assert.equal(served.length, packaged.length);
  assert.ok(served === packaged);
});

test('every name the meeting uses exists in the real SDK, with the values the stand-in has', async () => {
  assert.deepEqual(await shapeOf('/vendor/livekit-client.esm.mjs'), EXPECTED);
  assert.deepEqual(await classesOfReal(), {
    remoteParticipant: [true, true],
    participantBase: true,
    remoteTrack: [true, true, true],
    localTrack: [true, true],
    publication: true,
  });
  assert.deepEqual(await shapeOf('/prova/livekit-client.mjs'), EXPECTED);
});
