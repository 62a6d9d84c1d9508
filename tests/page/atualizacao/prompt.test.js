// The update prompt in the served page, in Chromium, with a stand-in for the bridge's update commands and the
// page's clock under the test's control: when it looks, what it shows, when it refuses to install, and what a
// download and a failed attempt look like. The program's version comes from the real shell runtime.
// VP_JANELA=1 runs the same in a real window under an Xvfb of the suite's own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, openPage } from '../support/host.mjs';
import { startXvfb } from '../tela/desktop.mjs';

const WINDOWED = process.env.VP_JANELA === '1';
const PAGINA = 'https://atualizacoes.vandrel.com.br/download';
const NADA = { instalado: true, versao: '0.1.0', nova: null, pagina: PAGINA };
const NOVA = { instalado: true, versao: '0.1.0', nova: '0.2.0', notas: 'Correções', data: '2026-12-14T12:00:00Z', pagina: PAGINA };
const PORTATIL = { instalado: false, versao: '0.1.0', nova: null, pagina: PAGINA };
const VINTE_S = 20_000;
const QUATRO_H = 14_400_000;

let xvfb;
let host;
let opened;
let page;

before(async () => {
  host = await startHost();
  if (WINDOWED) xvfb = await startXvfb({ width: 1440, height: 900 });
  opened = await openPage(host, {
    headless: !WINDOWED,
    env: xvfb ? { DISPLAY: xvfb.display } : undefined,
    // The studio's controller stays out: the test wires the prompt itself.
    prepare: (context) => context.route('**/js/app.js', (route) => route.abort()),
  });
  page = opened.page;
  page.setDefaultTimeout(30000);
  // Each fresh document runs its timers on this clock, which only the test moves.
  await page.clock.install({ time: new Date('2026-12-14T12:00:00Z') });
});

after(async () => {
  await opened?.close();
  await host?.stop();
  await xvfb?.stop();
});

// A fresh page with the prompt started on a stand-in bridge: window.A records the calls, the notices and the
// progress subscriber; A.respostas are the answers of the next checks (a text answer is a rejection), A.padrao
// the answer after them; A.instalacao settles the pending install.
async function start({ respostas = [], padrao = NADA, semAtualizacao = false } = {}) {
  await page.reload({ waitUntil: 'load' });
  // Time stands still from here until the test moves it; the prompt's timers start after this.
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  await page.evaluate(
    async ({ respostas, padrao, semAtualizacao }) => {
      const A = (window.A = { chamadas: [], toasts: [], respostas, padrao, ocupado: '', progresso: null, instalacao: null });
      const atualizacao = {
        procurar: () => {
          A.chamadas.push('procurar');
          const r = A.respostas.length ? A.respostas.shift() : A.padrao;
          if (r && r.pendente) return new Promise((res) => (A.soltar = () => res(r.depois)));
          return typeof r === 'string' ? Promise.reject(r) : Promise.resolve(r);
        },
        instalar: () => {
          A.chamadas.push('instalar');
          return new Promise((resolve, reject) => (A.instalacao = { resolve, reject }));
        },
        onProgresso: (fn) => {
          A.progresso = fn;
          return () => {};
        },
      };
      const { iniciarAtualizacao } = await import('/js/atualizacao.js');
      A.modulo = iniciarAtualizacao({
        api: semAtualizacao ? {} : { atualizacao },
        ocupado: () => A.ocupado,
        toast: (m, erro) => A.toasts.push([m, Boolean(erro)]),
      });
    },
    { respostas, padrao, semAtualizacao },
  );
}

const run = (fn, arg) => page.evaluate(fn, arg);
// Lets the page's settled promises run their continuations (the page's timers stand still).
const settle = () =>
  run(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
async function advance(ms) {
  await page.clock.runFor(ms);
  await settle();
}
const calls = () => run(() => window.A.chamadas.slice());
const toasts = () => run(() => window.A.toasts.slice());
const click = (id) => run((id) => document.getElementById(id).click(), id);
const view = () =>
  run(() => {
    const $ = (id) => document.getElementById(id);
    return {
      versao: $('atVersao').textContent,
      estado: $('atEstado').textContent,
      botao: !$('atBotao').hidden,
      botaoTxt: $('atBotaoTxt').textContent,
      botaoLigado: !$('atBotao').disabled,
      instalar: !$('atInstalar').hidden,
      instalarLigado: !$('atInstalar').disabled,
      procurar: !$('atProcurar').hidden,
      procurarLigado: !$('atProcurar').disabled,
    };
  });

test('looks 20 s after the start and then every 4 hours; the version comes from the shell at once', async () => {
  await start();
  assert.equal((await view()).versao, '0.1.0');
  assert.equal((await view()).estado, 'O Pradnel procura versão nova sozinho a cada 4 horas.');
  await advance(VINTE_S - 1);
  assert.deepEqual(await calls(), []);
  await advance(1);
  assert.deepEqual(await calls(), ['procurar']);
  // An automatic check that finds nothing says so in the section only.
  assert.equal((await view()).estado, 'Você está na versão mais nova.');
  assert.deepEqual(await toasts(), []);
  await advance(QUATRO_H - VINTE_S - 1);
  assert.deepEqual(await calls(), ['procurar']);
  await advance(1);
  assert.deepEqual(await calls(), ['procurar', 'procurar']);
  await advance(QUATRO_H);
  assert.equal((await calls()).length, 3);
});

test('an update found shows the side-bar button, the state with the notes and "Atualizar agora"', async () => {
  await start({ respostas: [NOVA, { ...NOVA, notas: null, versao: '0.1.0' }, NADA] });
  await advance(VINTE_S);
  let v = await view();
  assert.equal(v.botao, true);
  assert.equal(v.botaoTxt, 'Atualizar para 0.2.0');
  assert.equal(v.estado, 'Versão 0.2.0 disponível: Correções.');
  assert.equal(v.instalar, true);
  await click('atProcurar');
  await settle();
  assert.equal((await view()).estado, 'Versão 0.2.0 disponível.');
  assert.deepEqual(await toasts(), []);
  // A later check without the update takes the button away again.
  await advance(QUATRO_H);
  v = await view();
  assert.deepEqual([v.botao, v.botaoTxt, v.instalar, v.estado], [false, '', false, 'Você está na versão mais nova.']);
});

test('a manual check with nothing new shows the state and the notice; the button waits for the answer', async () => {
  await start({ respostas: [{ pendente: true, depois: NADA }] });
  await click('atProcurar');
  assert.equal((await view()).procurarLigado, false);
  await run(() => window.A.soltar());
  await settle();
  const v = await view();
  assert.equal(v.procurarLigado, true);
  assert.equal(v.estado, 'Você está na versão mais nova.');
  assert.equal(v.botao, false);
  assert.deepEqual(await toasts(), [['Você está na versão mais nova.', false]]);
});

test('a failed check shows in the section, and as an error notice only when manual', async () => {
  const erro = 'Não deu para procurar a atualização: o servidor respondeu 503';
  await start({ respostas: [erro, erro] });
  await advance(VINTE_S);
  assert.equal((await view()).estado, erro);
  assert.deepEqual(await toasts(), []);
  await click('atProcurar');
  await settle();
  assert.equal((await view()).estado, erro);
  assert.equal((await view()).procurarLigado, true);
  assert.deepEqual(await toasts(), [[erro, true]]);
});

test('a busy studio refuses to install with its reason and nothing else happens', async () => {
  await start({ respostas: [NOVA] });
  await advance(VINTE_S);
  const before = await view();
  await run(() => (window.A.ocupado = 'Pare a gravação'));
  await click('atInstalar');
  await click('atBotao');
  await settle();
  assert.deepEqual(await toasts(), [
    ['Pare a gravação antes de atualizar.', true],
    ['Pare a gravação antes de atualizar.', true],
  ]);
  assert.deepEqual(await calls(), ['procurar']);
  assert.deepEqual(await view(), before);
});

test('installing: the labels, the progress in percent, no checks meanwhile, and a failure that looks again', async () => {
  await start({ respostas: [NOVA, NADA] });
  await advance(VINTE_S);
  await click('atBotao');
  let v = await view();
  assert.equal(v.botaoTxt, 'Baixando a atualização…');
  assert.equal(v.estado, 'Baixando a atualização… O Pradnel fecha e abre de novo sozinho.');
  assert.deepEqual([v.botaoLigado, v.instalarLigado], [false, false]);
  assert.deepEqual(await calls(), ['procurar', 'instalar']);

  const progress = (p) => run((p) => window.A.progresso(p), p);
  const label = async () => (await view()).botaoTxt;
  await progress({ baixado: 4096, total: null });
  assert.equal(await label(), 'Baixando a atualização…');
  await progress({ baixado: 4096, total: 0 });
  assert.equal(await label(), 'Baixando a atualização…');
  await progress({ baixado: 1, total: 200 });
  assert.equal(await label(), 'Baixando 1%');
  await progress({ baixado: 333, total: 1000 });
  assert.equal(await label(), 'Baixando 33%');
  await progress({ baixado: 250, total: 200 });
  assert.equal(await label(), 'Baixando 100%');

  // Neither the clock nor a click looks while installing, and a second click installs nothing.
  await advance(QUATRO_H);
  await click('atProcurar');
  await click('atInstalar');
  await settle();
  assert.deepEqual(await calls(), ['procurar', 'instalar']);

  await run(() => window.A.instalacao.reject('A atualização não terminou: a assinatura não confere com o pacote baixado'));
  await settle();
  assert.deepEqual(await toasts(), [['A atualização não terminou: a assinatura não confere com o pacote baixado', true]]);
  assert.deepEqual(await calls(), ['procurar', 'instalar', 'procurar']);
  v = await view();
  assert.deepEqual([v.botaoLigado, v.instalarLigado], [true, true]);
  assert.deepEqual([v.botao, v.instalar, v.estado], [false, false, 'Você está na versão mais nova.']);
});

test('a portable copy shows where to get the installer, hides the manual check and never offers an update', async () => {
  await start({ padrao: PORTATIL });
  await advance(VINTE_S);
  const texto =
    'Esta é a versão portátil: ela não se atualiza sozinha. Instale a versão que se atualiza em atualizacoes.vandrel.com.br/download.';
  let v = await view();
  assert.equal(v.estado, texto);
  assert.equal(await run(() => document.querySelector('#atEstado b').textContent), 'atualizacoes.vandrel.com.br/download');
  assert.deepEqual([v.procurar, v.botao, v.instalar], [false, false, false]);
  // It keeps looking on schedule, each time answered by the host alone.
  await advance(QUATRO_H);
  assert.deepEqual(await calls(), ['procurar', 'procurar']);
  v = await view();
  assert.deepEqual([v.estado, v.procurar, v.botao], [texto, false, false]);
  await click('atBotao');
  assert.deepEqual(await calls(), ['procurar', 'procurar']);
});

test('a bridge without online update leaves the prompt alone', async () => {
  await start({ semAtualizacao: true });
  assert.equal(await run(() => window.A.modulo), null);
  await advance(QUATRO_H + VINTE_S);
  assert.deepEqual(await calls(), []);
  const v = await view();
  assert.deepEqual([v.estado, v.versao, v.procurar], ['O Pradnel procura versão nova sozinho a cada 4 horas.', '', true]);
});
