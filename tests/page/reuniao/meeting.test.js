// The meeting in the whole studio page, as a person meets it: the real host (--servir) serving the page to
// Chromium, the stand-in portal under the portal's real host name (the page's security policy unchanged), and
// the stand-in of the media SDK served in place of vendor/livekit-client.esm.mjs. VP_JANELA=1 runs it in a
// real window under an Xvfb of the suite's own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost, openPage } from '../support/host.mjs';
import { startXvfb } from '../tela/desktop.mjs';
import { startPortal, answer } from '../../support/portal/portal.mjs';
import { conversa } from '../../support/portal/conversa.mjs';
import { reuniao, MEDIA_URL } from '../../support/portal/reuniao.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
const WINDOWED = process.env.VP_JANELA === '1';
const TOKEN = 'tk-reuniao-5b1e93c2';
const SDK_STAND_IN = readFileSync(join(ROOT, 'tests/support/livekit/sdk-stand-in.mjs'), 'utf8');
// Until the studio's mixer is served, its track is a tone made in the page.
const TONE_MIXER = `
export class Mixer {
  constructor() {
    this.ctx = new AudioContext();
    this.dest = this.ctx.createMediaStreamDestination();
    const osc = this.ctx.createOscillator();
    osc.connect(this.dest);
    osc.start();
  }
  get track() { return this.dest.stream.getAudioTracks()[0]; }
  level() { return 0; }
}`;
const ROOMS = '/api/pradnel/salas';
const ENTER = '/api/pradnel/salas/entrar';
const RECORDER = '/api/pradnel/conversa/gravador';

let xvfb;
let portal;
let meeting;
let host;
let opened;
let page;
const consoleLines = [];
const roomKeys = [];
const errors = [];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const shown = (id) => page.evaluate((i) => !document.getElementById(i).hidden, id);
const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const click = (id) => page.evaluate((i) => document.getElementById(i).click(), id);
const toast = () => page.evaluate(() => {
  const t = document.getElementById('toast');
  return t.hidden ? null : [t.textContent, t.classList.contains('err')];
});
const lk = (fn, ...args) => page.evaluate(([f, a]) => window.__livekit[f](...a), [fn, args]);

function rooms() {
  return {
    equipe: { codigo: 'sala-da-equipe', nome: 'Sala da equipe', pessoas: [{ nome: 'Bia', assistindo: false }] },
    abertas: [
      {
        codigo: 'acme',
        nome: 'Acme: roteiro',
        pessoas: [{ nome: 'Caio', assistindo: false }, { nome: 'Duda', assistindo: true }],
        link: 'https://portal.vandrel.com.br/r/acme',
      },
      { codigo: 'xss', nome: '<img src=x onerror="window.__xss=1">', pessoas: [], link: 'https://portal.vandrel.com.br/r/x' },
    ],
    emBreve: [{ codigo: 'beta', nome: 'Beta', inicio: '2026-12-15T17:30:00Z', link: 'https://portal.vandrel.com.br/r/b' }],
    aoVivoDisponivel: false,
  };
}

before(async () => {
  meeting = reuniao({ token: TOKEN });
  portal = await startPortal({ families: [meeting, conversa()], token: TOKEN });
  host = await startHost();
  const env = {};
  if (WINDOWED) {
    xvfb = await startXvfb({ width: 1440, height: 900 });
    env.DISPLAY = xvfb.display;
  }
  const mixerServed = (await fetch(`${host.origin}/js/audio.js`)).ok;
  opened = await openPage(host, {
    headless: !WINDOWED,
    env: WINDOWED ? env : undefined,
    launchArgs: [
      ...portal.browserArgs,
      '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
    ],
    prepare: async (context) => {
      await context.route('**/vendor/livekit-client.esm.mjs', (route) =>
        route.fulfill({ contentType: 'text/javascript', body: SDK_STAND_IN }),
      );
      if (!mixerServed) {
        await context.route('**/js/audio.js', (route) => route.fulfill({ contentType: 'text/javascript', body: TONE_MIXER }));
      }
      context.on('page', (p) => {
        p.on('console', (m) => consoleLines.push(m.text()));
        p.on('pageerror', (e) => errors.push(String(e)));
      });
    },
  });
  page = opened.page;
});

after(async () => {
  await opened?.close();
  await host?.stop();
  await portal?.close();
  await xvfb?.stop();
});

// A fresh studio page with the account given (stored in the host's settings) and the room list given.
async function setup({ account = true, list = rooms() } = {}) {
  await page.evaluate(
    (p) => window.velko.settings.set({ portal: p }),
    account ? { token: TOKEN, nome: 'Ana Souza', id: '42' } : { token: '', nome: '', id: '' },
  );
  meeting.salas = list;
  roomKeys.push(...meeting.entradas.map((e) => e.chave));
  meeting.entradas.length = 0;
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => window.__velko?.pronto === true, null, { timeout: 30000 });
  if (account) await page.waitForFunction(() => document.getElementById('mtLista').options.length > 0);
  portal.reset();
}

async function enter(button, code) {
  if (code) await page.selectOption('#mtLista', code);
  await click(button);
  await page.waitForFunction(() => window.__velko.reuniao.ativa, null, { timeout: 10000 });
}

test('login: empty fields ask for both without a request; the portal refusing shows its text; then the rooms', async () => {
  await setup({ account: false });
  await click('mtEntrarConta');
  assert.equal(await text('mtErroLogin'), 'Informe e-mail e senha da Vandrel.');
  await page.fill('#mtEmail', '  ana@vandrel.com.br ');
  await page.evaluate(() => document.getElementById('mtSenha').form.requestSubmit());
  assert.equal(await text('mtErroLogin'), 'Informe e-mail e senha da Vandrel.');
  await sleep(300);
  assert.deepEqual(portal.requests(), [], 'no request without a password');

  await page.fill('#mtSenha', 'errada');
  await page.press('#mtSenha', 'Enter');
  await page.waitForFunction(() => document.getElementById('mtErroLogin').textContent === 'E-mail ou senha não conferem.');
  assert.equal(await page.evaluate(() => document.getElementById('mtEntrarConta').disabled), false);
  const refused = portal.requests('POST', '/api/pradnel/sessao')[0];
  assert.deepEqual(refused.json, { email: 'ana@vandrel.com.br', senha: 'errada' });
  assert.equal(refused.headers.authorization, undefined, 'no header without a stored token');

  await page.fill('#mtSenha', 'segredo');
  await page.press('#mtSenha', 'Enter');
  await page.waitForFunction(() => document.getElementById('mtLista').options.length === 4);
  assert.equal(await shown('mtLogin'), false);
  assert.equal(await shown('mtConta'), true);
  assert.equal(await text('mtNome'), 'Ana Souza');
  assert.equal(await page.inputValue('#mtSenha'), '');
  assert.equal(await text('contaNome'), 'Ana Souza');
  assert.equal(await shown('telaTarefas'), true, 'the login screen gives way to the tasks');
  await page.click('[data-ir="reuniao"]');
  const stored = await page.evaluate(() => window.velko.settings.get().then((s) => s.portal));
  assert.deepEqual([stored.token, stored.nome, stored.id], [TOKEN, 'Ana Souza', '42']);
  assert.equal(portal.requests('GET', ROOMS)[0].headers.authorization, `Bearer ${TOKEN}`);

  const groups = await page.evaluate(() =>
    [...document.querySelectorAll('#mtLista optgroup')].map((g) => [g.label, [...g.children].map((o) => [o.value, o.textContent])]),
  );
  assert.deepEqual(groups, [
    ['Sempre aberta', [['sala-da-equipe', 'Sala da equipe · Bia']]],
    ['Abertas agora', [['acme', 'Acme: roteiro · Caio'], ['xss', '<img src=x onerror="window.__xss=1"> · vazia']]],
    // 17:30 UTC is 14:30 in São Paulo.
    ['Abrem em breve (a equipe já entra)', [['beta', 'ter., 15/12, 14:30 · Beta']]],
  ]);
  assert.equal(await page.evaluate(() => document.querySelector('#mtLista img')), null, 'the room name is text');
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await shown('mtSalasAoVivo'), true);

  assert.equal(await page.evaluate(() => document.getElementById('mtCopiar').disabled), true);
  await page.selectOption('#mtLista', 'acme');
  assert.equal(await page.evaluate(() => document.getElementById('mtCopiar').disabled), false);
  await click('mtCopiar');
  await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Link do cliente'));
  assert.deepEqual(await toast(), ['Link do cliente copiado: https://portal.vandrel.com.br/r/acme', false]);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://portal.vandrel.com.br/r/acme');
  assert.deepEqual(errors, []);
});

test('a list with only the staff room shows one group and copying stays off; a 401 logs the account out', async () => {
  await setup({ list: { equipe: { codigo: 'sala-da-equipe', nome: 'Sala da equipe', pessoas: [] }, aoVivoDisponivel: true } });
  const labels = await page.evaluate(() => [...document.querySelectorAll('#mtLista optgroup')].map((g) => g.label));
  assert.deepEqual(labels, ['Sempre aberta']);
  assert.equal(await page.evaluate(() => document.getElementById('mtLista').options[0].textContent), 'Sala da equipe · vazia');
  assert.equal(await page.evaluate(() => document.getElementById('mtCopiar').disabled), true);
  assert.equal(await shown('mtSalasAoVivo'), false);

  portal.script('GET', ROOMS, answer.unauthorized());
  await click('mtAtualizar');
  await page.waitForFunction(() => !document.getElementById('mtLogin').hidden);
  assert.equal(await shown('mtConta'), false);
  assert.deepEqual(await toast(), ['Sessão expirada.', true]);
  const stored = await page.evaluate(() => window.velko.settings.get().then((s) => s.portal));
  assert.deepEqual([stored.token, stored.nome, stored.id], ['', '', '']);
  assert.equal(await text('contaNome'), 'Sem conta conectada');
});

test('portal failures each give a clear message and leave the screen usable', async () => {
  await setup();
  const cases = [
    [answer.status(500, 'Banco fora do ar.'), 'Banco fora do ar.'],
    [{ status: 502, text: '<html>Bad gateway</html>' }, 'O portal respondeu 502.'],
    [answer.json({ ok: false, erro: 'Conta sem acesso às salas.' }), 'Conta sem acesso às salas.'],
    [{ status: 200, text: '{"equipe": ' }, 'O portal mandou uma resposta que não deu para ler.'],
    [answer.none(), 'Sem conexão com o portal da Vandrel.'],
    // The portal takes the request and never answers in time.
    [{ ...answer.json(rooms()), delayMs: 12000 }, 'Sem conexão com o portal da Vandrel.'],
  ];
  for (const [reply, message] of cases) {
    portal.script('GET', ROOMS, reply);
    await page.evaluate(() => (document.getElementById('toast').hidden = true));
    await click('mtAtualizar');
    await page.waitForFunction(() => !document.getElementById('toast').hidden, null, { timeout: 15000 });
    assert.deepEqual(await toast(), [message, true], message);
    assert.equal(await page.evaluate(() => document.getElementById('mtLista').options.length), 4, 'the list stays');
    assert.equal(await shown('mtConta'), true);
  }

  // Entering: the portal's failure and the media server's refusal leave no half-joined room behind.
  for (const fail of ['portal', 'sdk']) {
    if (fail === 'portal') portal.script('POST', ENTER, answer.status(503, 'Salas em manutenção.'));
    else {
      await page.evaluate(() => import('/vendor/livekit-client.esm.mjs'));
      await page.evaluate(() => (window.__livekit.failConnect = 'could not establish signal connection'));
    }
    await page.evaluate(() => (document.getElementById('toast').hidden = true));
    await click('mtEquipe');
    await page.waitForFunction(() => !document.getElementById('toast').hidden);
    const expected = fail === 'portal' ? 'Salas em manutenção.' : 'could not establish signal connection';
    assert.deepEqual(await toast(), [`Não consegui entrar na reunião: ${expected}`, true]);
    const state = await page.evaluate(() => ({
      ativa: window.__velko.reuniao.ativa,
      status: document.getElementById('mtStatus').textContent,
      disabled: ['mtBtn', 'mtAssistir', 'mtEquipe'].map((id) => document.getElementById(id).disabled),
      fase: document.getElementById('telaReuniao').dataset.fase,
    }));
    assert.deepEqual(state, { ativa: false, status: '', disabled: [false, false, false], fase: 'antes' });
    if (fail === 'sdk') {
      const room = await page.evaluate(() => ({ ...window.__livekit.rooms.at(-1).disconnects[0] }));
      assert.deepEqual(room, { stopTracks: false }, 'the room that failed is let go');
    }
  }
  assert.deepEqual(portal.requests('POST', RECORDER), []);
});

test('the staff room to speak: the studio is published, the conversation records, navigation, leaving', async () => {
  await setup();
  await page.click('[data-ir="reuniao"]');
  await enter('mtEquipe');
  const entry = meeting.entradas[0];
  assert.deepEqual([entry.codigo, entry.modo], ['sala-da-equipe', 'entrar']);
  const room = await page.evaluate(() => {
    const r = window.__livekit.room;
    return {
      options: r.options,
      url: r.url,
      token: r.token,
      audioStarted: r.audioStarted,
      published: r.published.map(({ track, options }) => ({ kind: track.kind, hint: track.contentHint, options })),
    };
  });
  assert.deepEqual(room, {
    options: { adaptiveStream: false, dynacast: true },
    url: MEDIA_URL,
    token: entry.chave,
    audioStarted: true,
    published: [
      {
        kind: 'video',
        hint: 'detail',
        options: { source: 'camera', name: 'pradnel', simulcast: true, videoEncoding: { maxBitrate: 3000000, maxFramerate: 30 } },
      },
      { kind: 'audio', hint: '', options: { source: 'microphone', name: 'pradnel-audio', dtx: true, red: true } },
    ],
  });
  const panel = await page.evaluate(() => ({
    btn: [document.getElementById('mtBtn').textContent, document.getElementById('mtBtn').classList.contains('on')],
    status: document.getElementById('mtStatus').textContent,
    pill: document.getElementById('pillMeet').hidden ? null : document.getElementById('pillMeet').textContent,
    lista: [document.getElementById('mtLista').value, document.getElementById('mtLista').disabled],
    hidden: ['mtAssistir', 'mtEquipe', 'mtControles', 'mtEu'].map((id) => document.getElementById(id).hidden),
    fase: document.getElementById('telaReuniao').dataset.fase,
    titulo: document.getElementById('rnTitulo').textContent,
    nome: document.getElementById('rnVelkoNome').textContent,
    eu: document.getElementById('mtEu').classList.contains('no-velko'),
    vazio: !document.getElementById('mtVazio').hidden,
    canvas: document.getElementById('out').parentElement.id,
  }));
  assert.deepEqual(panel, {
    btn: ['Sair da sala', true],
    status: 'Na sala: Sala da equipe',
    pill: 'NA REUNIÃO',
    lista: ['sala-da-equipe', true],
    hidden: [true, true, false, false],
    fase: 'durante',
    titulo: 'Sala da equipe',
    nome: 'Você: a sua cena. Quem entrar aparece aqui no grande',
    eu: true,
    vazio: true,
    canvas: 'rnVelko',
  });
  // The staff room's conversation starts with this person's identity.
  await portal.waitFor((r) => r.method === 'POST' && r.path === RECORDER);
  await page.waitForFunction(() => window.__velko.conversa.ligado);

  // The bar's microphone button mutes the published sound, never another microphone.
  await click('rnMic');
  assert.equal(await page.evaluate(() => window.__livekit.room.localParticipant.getTrackPublication('microphone').track.isMuted), true);
  assert.equal(await text('rnMicTxt'), 'Microfone desligado');
  await click('rnMic');
  assert.equal(await page.evaluate(() => window.__livekit.room.localParticipant.getTrackPublication('microphone').track.isMuted), false);

  // Another screen: the corner window with the scene and the microphone button.
  await page.click('[data-ir="meudia"]');
  assert.equal(await shown('mini'), true);
  assert.equal(await shown('miniMic'), true);
  assert.equal(await page.evaluate(() => document.getElementById('out').parentElement.id), 'miniSlot');
  assert.equal(await text('miniNome'), 'Você');
  // A 4-pixel drag is a click: back to the meeting, the scene back on the stage.
  const box = await page.locator('#miniTela').boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + 4, y, { steps: 2 });
  await page.mouse.up();
  assert.equal(await shown('telaReuniao'), true);
  assert.equal(await shown('mini'), false);
  assert.equal(await page.evaluate(() => document.getElementById('out').parentElement.id), 'rnVelko');
  await click('rnMinimizar');
  assert.equal(await shown('telaReuniao'), false);
  assert.equal(await shown('mini'), true);
  await click('miniVoltar');

  // Leaving: the canvas on the stage, the copies stopped, the mix itself untouched, the recording stopped.
  await click('rnSair');
  await page.waitForFunction(() => !window.__velko.reuniao.ativa);
  const left = await page.evaluate(() => {
    const r = window.__livekit.rooms.at(-1);
    return {
      disconnects: r.disconnects,
      published: r.published.map(({ track }) => track.readyState),
      mix: window.__velko.mixer.track.readyState,
      canvas: document.getElementById('out').parentElement.id,
      fase: document.getElementById('telaReuniao').dataset.fase,
      btn: document.getElementById('mtBtn').textContent,
      hidden: ['pillMeet', 'mtControles', 'rnVelkoNome', 'rnMinimizar', 'mtAssistir', 'mtEquipe'].map(
        (id) => document.getElementById(id).hidden,
      ),
      conversa: window.__velko.conversa.ligado,
      status: document.getElementById('mtStatus').textContent,
      toast: document.getElementById('toast').hidden ? '' : document.getElementById('toast').textContent,
    };
  });
  assert.deepEqual(left, {
    disconnects: [{ stopTracks: false }],
    published: ['ended', 'ended'],
    mix: 'live',
    canvas: 'rnVelko',
    fase: 'antes',
    btn: 'Entrar na sala',
    hidden: [true, true, true, true, false, false],
    conversa: false,
    status: '',
    toast: '',
  });
  assert.deepEqual(errors, []);
});

test('watching the staff room publishes nothing, records nothing, and the corner window has no microphone', async () => {
  await setup();
  await page.click('[data-ir="reuniao"]');
  await enter('mtAssistir', 'sala-da-equipe');
  assert.deepEqual(meeting.entradas.map((e) => e.modo), ['assistir']);
  const state = await page.evaluate(() => ({
    published: window.__livekit.room.published.length,
    status: document.getElementById('mtStatus').textContent,
    pill: document.getElementById('pillMeet').textContent,
    btn: document.getElementById('mtBtn').textContent,
    hidden: ['mtEu', 'mtControles'].map((id) => document.getElementById(id).hidden),
    nome: document.getElementById('rnVelkoNome').textContent,
    falando: window.__velko.reuniao.falandoNaSala,
  }));
  assert.deepEqual(state, {
    published: 0,
    status: 'Assistindo (ninguém te vê): Sala da equipe',
    pill: 'ASSISTINDO',
    btn: 'Parar de assistir',
    hidden: [true, true],
    nome: 'Ninguém mais na sala ainda',
    falando: false,
  });
  await page.click('[data-ir="todas"]');
  assert.equal(await shown('mini'), true);
  assert.equal(await shown('miniMic'), false);
  await sleep(500);
  assert.deepEqual(portal.requests('POST', RECORDER), []);
  await click('miniSair');
  await page.waitForFunction(() => !window.__velko.reuniao.ativa);
  assert.equal(await shown('mini'), false);

  // Logging out from a room leaves it, ends the login on the portal and forgets the account here.
  await page.click('[data-ir="reuniao"]');
  await enter('mtAssistir', 'sala-da-equipe');
  await page.click('[data-ir="ajustes"]');
  await page.click('#mtSair');
  await page.waitForFunction(() => !document.getElementById('mtLogin').hidden);
  assert.equal(await page.evaluate(() => window.__velko.reuniao.ativa), false);
  assert.deepEqual(await page.evaluate(() => window.__livekit.rooms.at(-1).disconnects), [{ stopTracks: false }]);
  assert.equal(portal.requests('DELETE', '/api/pradnel/sessao').length, 1);
  const stored = await page.evaluate(() => window.velko.settings.get().then((s) => s.portal.token));
  assert.equal(stored, '');
  assert.equal(await page.evaluate(() => document.getElementById('mtLista').options.length), 0);
});

test('the stage: screen share before the speaker, a pin, the pinned one leaving; guest view; a dropped room', async () => {
  await setup();
  await page.click('[data-ir="reuniao"]');
  await enter('mtBtn', 'acme');
  await lk('join', 'cli-ana', 'Ana Cliente', { camera: true, screen: true });
  await lk('join', 'cli-bruno', 'Bruno', { camera: true });
  await lk('speak', 'cli-bruno');
  const stage = () =>
    page.evaluate(() => {
      const v = document.getElementById('rnVelkoVideo');
      const who = window.__livekit.room.remoteParticipants;
      const attached = [...who.values()].flatMap((p) =>
        [...p.publications.values()].filter((pub) => pub.track.attachedElements.includes(v)).map((pub) => `${p.identity}:${pub.source}`),
      );
      return {
        attached,
        nome: document.getElementById('rnVelkoNome').textContent,
        soltar: !document.getElementById('rnSoltar').hidden,
        canvas: document.getElementById('out').parentElement.id,
        tiles: [...document.querySelectorAll('#mtPessoas .mt-pessoa')].map((t) => [
          t.querySelector('.nome').textContent,
          ['falando', 'fixo', 'no-velko', 'sem-video'].filter((c) => t.classList.contains(c)).join(' '),
        ]),
      };
    });
  assert.deepEqual(await stage(), {
    attached: ['cli-ana:screen_share'],
    nome: 'Ana Cliente',
    soltar: false,
    canvas: 'mtEuSlot',
    tiles: [['Ana Cliente', 'no-velko'], ['Bruno', 'falando']],
  });
  // Pinning the speaker puts him on the stage, only here.
  await page.click('#mtPessoas .mt-pessoa:nth-child(2)');
  assert.deepEqual(await stage(), {
    attached: ['cli-bruno:camera'],
    nome: 'Bruno · fixado',
    soltar: true,
    canvas: 'mtEuSlot',
    tiles: [['Ana Cliente', ''], ['Bruno', 'falando fixo no-velko']],
  });
  // He mutes and leaves: the stage follows the room again.
  await lk('mute', 'cli-bruno', 'microphone');
  assert.equal(await text('rnVelkoNome'), 'Bruno (mudo) · fixado');
  await lk('leave', 'cli-bruno');
  assert.deepEqual(await stage(), {
    attached: ['cli-ana:screen_share'],
    nome: 'Ana Cliente',
    soltar: false,
    canvas: 'mtEuSlot',
    tiles: [['Ana Cliente', 'no-velko']],
  });
  // Screen share ended, camera muted: the initial shows.
  await lk('share', 'cli-ana', false);
  await lk('mute', 'cli-ana', 'camera');
  assert.equal(await shown('rnVelkoSem'), true);
  assert.equal(await text('rnVelkoInicial'), 'A');
  // Pinning this person's own scene.
  await click('mtEu');
  assert.equal(await text('rnVelkoNome'), 'Você: a sua cena, como todos veem · fixado');
  assert.equal(await page.evaluate(() => document.getElementById('out').parentElement.id), 'rnVelko');
  await click('rnSoltar');
  assert.equal(await text('rnVelkoNome'), 'Ana Cliente');

  // The guest view: the own scene big, a tile per person, focusing one, Escape closing it.
  await lk('mute', 'cli-ana', 'camera', false);
  await click('mtVer');
  assert.equal(await shown('mtVisao'), true);
  assert.equal(await text('mtVisaoNome'), 'Você: a sua cena, como todos veem');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#mtVisaoQuadros .mt-pessoa').length), 1);
  await page.click('#mtVisaoQuadros .mt-pessoa');
  assert.equal(await text('mtVisaoNome'), 'Ana Cliente · só você vê assim');
  assert.equal(await shown('mtVisaoMinha'), true);
  await click('mtVisaoMinha');
  assert.equal(await text('mtVisaoNome'), 'Você: a sua cena, como todos veem');
  await page.evaluate(() => (window.__vista = document.querySelector('#mtVisaoVelko video').srcObject.getVideoTracks()[0]));
  await page.keyboard.press('Escape');
  assert.equal(await shown('mtVisao'), false);
  assert.equal(await page.evaluate(() => document.getElementById('mtVisaoQuadros').children.length), 0);
  assert.equal(await page.evaluate(() => window.__vista.readyState), 'ended', 'the view track is stopped');

  await lk('reconnecting');
  assert.equal(await text('mtStatus'), 'Reconectando…');
  await lk('reconnected');
  assert.equal(await text('mtStatus'), 'Na sala: Acme: roteiro');

  // The server drops the room: the meeting ends with its message, and another room never records.
  await lk('drop');
  await page.waitForFunction(() => !window.__velko.reuniao.ativa);
  assert.deepEqual(await toast(), ['A reunião desconectou.', true]);
  assert.equal(await text('mtStatus'), 'A reunião desconectou.');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#mtPessoas .mt-pessoa').length), 0);
  assert.equal(await page.evaluate(() => document.getElementById('out').parentElement.id), 'rnVelko');
  assert.deepEqual(portal.requests('POST', RECORDER), []);
  assert.deepEqual(errors, []);
});

test('the login token and the room keys never reach the console or the host output', () => {
  const secrets = [TOKEN, ...roomKeys, ...meeting.entradas.map((e) => e.chave)];
  assert.ok(secrets.length > 2);
  for (const line of [...consoleLines, ...host.stdout]) {
    for (const s of secrets) assert.ok(!line.includes(s), `written out: ${line}`);
  }
});
