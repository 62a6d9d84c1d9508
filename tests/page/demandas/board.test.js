// The task board in the served page, in Chromium, against the stand-in portal under its real host name: the
// views as drawn, the panel's actions with their requests in order, new tasks, the quick capture and loading.
// The page's clock is fixed at 01:30 UTC, which is still the evening before in São Paulo.
// VP_JANELA=1 runs the same in a real window under an Xvfb of the suite's own.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startHost } from '../support/host.mjs';
import { openWorkspace, fresh } from '../support/workspace.mjs';
import { startXvfb } from '../tela/desktop.mjs';
import { startPortal, answer } from '../../support/portal/portal.mjs';
import { demandas } from '../../support/portal/demandas.mjs';

const TOKEN = 'tk-demandas';
const NOW = '2026-02-10T01:30:00Z'; // Monday 9 February 2026, 22:30 in São Paulo
const BASE = '/api/pradnel/demandas';
const WINDOWED = process.env.VP_JANELA === '1';

let xvfb;
let portal;
let family;
let host;
let opened;
let page;

const BIA = { id: 'u1', nome: 'Bia Souza' };
const CAIO = { id: 'u2', nome: 'Caio Lima' };
const SITE = { id: 'p1', titulo: 'Site novo' };
const S1 = { id: 's1', nome: 'Sprint 1' };

function data() {
  const t = (id, titulo, over) => ({
    id,
    titulo,
    status: 'a_fazer',
    prazoEm: null,
    estimativaMin: null,
    responsaveis: [BIA],
    projeto: null,
    sprint: null,
    etapa: null,
    empresa: null,
    negociacao: null,
    descricao: '',
    ...over,
  });
  return {
    opcoes: {
      projetos: [
        { ...SITE, sprints: [S1, { id: 's2', nome: 'Sprint 2' }] },
        { id: 'p2', titulo: 'Árvore de natal', sprints: [] },
        { id: 'p3', titulo: 'Zumbi parado', sprints: [] },
      ],
      responsaveis: [BIA, CAIO],
    },
    tarefas: [
      // 23:00 of the 8th in São Paulo: yesterday.
      t('t1', 'Revisar roteiro', { prazoEm: '2026-02-09T02:00:00Z', estimativaMin: 45, projeto: SITE, sprint: S1, etapa: { nome: 'Texto' } }),
      t('t2', 'Publicar banner', { prazoEm: '2026-02-09T02:00:00Z', status: 'feita' }),
      t('t3', 'Gravar tutorial', { prazoEm: '2026-02-09T20:00:00Z', status: 'fazendo', estimativaMin: 120 }),
      t('t4', 'Planejar campanha', { prazoEm: '2026-03-02T15:00:00Z', estimativaMin: 135 }),
      t('t5', 'Orçamento <img src=x>', { responsaveis: [CAIO], empresa: { nome: 'ACME' } }),
      t('t6', 'Relatório', { status: 'revisao', prazoEm: '2026-02-20T15:00:00Z', responsaveis: [CAIO], projeto: { id: 'p2', titulo: 'Árvore de natal' } }),
      t('t7', 'Virada do ano', { prazoEm: '2026-12-28T15:00:00Z', projeto: SITE, sprint: S1 }),
    ],
    meuDia: { atrasadas: ['t1'], hoje: ['t3'], semana: [], semPrazo: [], feitasHoje: ['t2'] },
    entregas: [{ nome: 'Lançamento', fimEm: '2026-02-13T20:00:00Z', projeto: { titulo: 'Site novo' } }],
  };
}

before(async () => {
  family = demandas(data());
  portal = await startPortal({ families: [family], token: TOKEN });
  host = await startHost();
  if (WINDOWED) xvfb = await startXvfb({ width: 1440, height: 900 });
  if (xvfb) process.env.DISPLAY = xvfb.display;
  opened = await openWorkspace(host, portal, { headless: !WINDOWED });
  page = opened.page;
  page.setDefaultTimeout(30000);
});

after(async () => {
  await opened?.close();
  await host?.stop();
  await portal?.close();
  await xvfb?.stop();
});

beforeEach(async () => {
  Object.assign(family, data());
  portal.reset();
  await page.clock.setFixedTime(new Date(NOW));
  await fresh(page);
  await page.evaluate(
    async ({ origin, token }) => {
      const { criarDemandas } = await import('/js/demandas.js');
      const T = (window.T = { toasts: [], contagens: [], alvos: [], token });
      T.d = criarDemandas({
        portal: () => origin,
        token: () => T.token,
        euId: () => 'u1',
        toast: (m, erro) => T.toasts.push([m, !!erro]),
        aoContar: (n) => T.contagens.push(n),
        irPara: (alvo) => T.alvos.push(alvo),
      });
      // The shell shows the task screen; here the test does.
      document.getElementById('telaEntrar').hidden = true;
      document.getElementById('telaTarefas').hidden = false;
    },
    { origin: portal.origin, token: TOKEN },
  );
});

const run = (fn, arg) => page.evaluate(fn, arg);
const text = (sel) => page.locator(sel).first().innerText();
const texts = (sel) => page.locator(sel).allInnerTexts();
const sent = () => portal.requests().map((r) => `${r.method} ${r.path.replace(BASE, '')}${r.queryString ? `?${r.queryString}` : ''}`);
const lastToast = () => run(() => window.T.toasts.at(-1));
async function waitToast(n) {
  await page.waitForFunction((n) => window.T.toasts.length >= n, n);
  return run(() => window.T.toasts.at(-1));
}
// Before an action: marks what is drawn now. After it: its toast, then the reload it triggers has redrawn
// the content (the marked elements are gone).
const mark = () =>
  run(() => document.querySelectorAll('#tfConteudo > *, #equipeGrade > *').forEach((e) => (e.dataset.velho = '1')));
async function settled(n) {
  const toast = await waitToast(n);
  await page.waitForFunction(() => !document.querySelector('#tfConteudo > [data-velho], #equipeGrade > [data-velho]'));
  return toast;
}
const row = (id) => `#tfConteudo [data-id="${id}"]`;

test('Meu dia: groups in order, due texts and colours in São Paulo, estimates, where, badge and side bar', async () => {
  await run(() => window.T.d.ir('meudia'));
  assert.equal(await text('#tfMigalha'), 'Segunda-feira, 9 de fevereiro ·');
  assert.equal(await text('#tfTitulo'), 'Meu dia');
  assert.equal(await page.locator('#tfMinhas').isHidden(), true);
  assert.deepEqual(await texts('#tfConteudo .tf-grupo-cabeca .st'), ['Atrasadas', 'Hoje', 'Depois', 'Feitas hoje']);
  assert.deepEqual(await texts('#tfConteudo .tf-grupo-cabeca .tf-seta'), ['▾', '▾', '▾', '▸']);
  const cells = async (id) => (await page.locator(`${row(id)} > *`).allInnerTexts()).slice(1);
  assert.deepEqual(await cells('t1'), ['Revisar roteiro', 'BS', 'Ontem', '45 min', 'Site novo · Sprint 1']);
  assert.deepEqual(await cells('t3'), ['Gravar tutorial', 'BS', 'Hoje', '2h', 'Solta']);
  assert.deepEqual(await cells('t4'), ['Planejar campanha', 'BS', '02/03', '2h15', 'Solta']);
  const colour = (sel) => page.locator(sel).evaluate((e) => [getComputedStyle(e).color, getComputedStyle(e).fontWeight]);
  assert.deepEqual(await colour(`${row('t1')} .tf-prazo`), ['rgb(180, 35, 24)', '700']);
  assert.equal((await colour(`${row('t3')} .tf-prazo`))[0], 'rgb(181, 71, 8)');
  // Done and due yesterday: "Ontem" without colour (its group opens on a click).
  assert.equal(await page.locator(row('t2')).count(), 0);
  await page.locator('[data-grupo="feitasHoje"] .tf-grupo-cabeca').click();
  assert.equal(await text(`${row('t2')} .tf-prazo`), 'Ontem');
  assert.equal((await colour(`${row('t2')} .tf-prazo`))[0], (await colour(`${row('t4')} .tf-prazo`))[0]);
  assert.match(await page.locator(`${row('t2')} .tf-titulo`).evaluate((e) => getComputedStyle(e).textDecorationLine), /line-through/);
  assert.equal(await page.locator(`${row('t2')} .tf-circulo`).getAttribute('title'), 'Feita · clique para avançar');
  // Badge and side bar: 5 open tasks, 3 without a project, projects by title with their open counts.
  assert.deepEqual(await run(() => window.T.contagens), [1]);
  assert.equal(await text('#contaTodas'), '6');
  assert.equal(await text('#contaSoltas'), '3');
  assert.deepEqual(await texts('#listaProjetos .item .rotulo'), ['Árvore de natal', 'Site novo']);
  assert.deepEqual(await texts('#listaProjetos .item .conta'), ['1', '2']);
  assert.deepEqual(opened.errors, []);
});

test('loading: three requests in parallel, one load at a time, none without a token', async () => {
  // Each answer takes 600 ms: asked one after the other, they would arrive at least that far apart.
  for (const path of ['opcoes', 'meu-dia', 'quadro']) {
    const handle = family.routes.find((r) => r.path === `${BASE}/${path}`).handle;
    portal.script('GET', `${BASE}/${path}`, { ...handle(), delayMs: 600 });
  }
  await run(async () => {
    const a = window.T.d.atualizar();
    const b = window.T.d.atualizar();
    await Promise.all([a, b]);
  });
  assert.deepEqual(sent().sort(), ['GET /meu-dia', 'GET /opcoes', 'GET /quadro']);
  const at = portal.requests().map((r) => r.at);
  assert.ok(Math.max(...at) - Math.min(...at) < 500, `asked at ${at}`);
  // Options are loaded once; "Atualizar" forgets them.
  await run(() => window.T.d.atualizar());
  assert.equal(portal.requests('GET', `${BASE}/opcoes`).length, 1);
  await page.locator('#tfAtualizar').click();
  await portal.waitFor(() =>
    [['opcoes', 2], ['meu-dia', 3], ['quadro', 3]].every(([p, n]) => portal.requests('GET', `${BASE}/${p}`).length === n),
  );
  assert.ok(portal.requests().every((r) => r.headers.authorization === `Bearer ${TOKEN}`));
  portal.reset();
  await run(async () => {
    window.T.token = '';
    await window.T.d.atualizar();
    await window.T.d.ir('todas');
  });
  assert.deepEqual(sent(), []);
});

test('a failed all-tasks request leaves Meu dia standing; other failures show in the error line', async () => {
  portal.script('GET', `${BASE}/quadro`, answer.status(500, 'Banco fora.'));
  await run(() => window.T.d.ir('meudia'));
  assert.equal(await text('#tfErro'), 'Não deu para trazer a lista de todas as tarefas (Banco fora.). O Meu dia está em dia.');
  assert.deepEqual(await texts('#tfConteudo .tf-grupo-cabeca .st'), ['Atrasadas', 'Hoje', 'Feitas hoje']);
  portal.script('GET', `${BASE}/meu-dia`, answer.status(503));
  await run(() => window.T.d.atualizar());
  assert.equal(await text('#tfErro'), 'O portal respondeu 503.');
  portal.script('GET', `${BASE}/meu-dia`, answer.none());
  await run(() => window.T.d.atualizar());
  assert.equal(await text('#tfErro'), 'Sem conexão com o portal da Vandrel.');
  await run(() => window.T.d.atualizar());
  assert.equal(await page.locator('#tfErro').isHidden(), true);
});

test('other views: four status groups, the board, "Só as minhas", search and text kept as text', async () => {
  await run(() => window.T.d.ir('todas'));
  assert.equal(await text('#tfTitulo'), 'Todas as tarefas');
  assert.deepEqual(await texts('#tfConteudo .tf-grupo-cabeca .st'), ['A fazer', 'Fazendo', 'Em revisão', 'Feita']);
  assert.deepEqual(await texts('#tfConteudo .tf-grupo-cabeca .conta'), ['4', '1', '1', '1']);
  // The portal's text is shown as text.
  assert.equal(await text(`${row('t5')} .tf-titulo`), 'Orçamento <img src=x>');
  assert.equal(await page.locator('#tfConteudo img').count(), 0);
  assert.equal(await text(`${row('t5')} .tf-onde`), 'ACME');
  await page.locator('#tfMinhas').click();
  assert.equal(await page.locator(row('t5')).count(), 0);
  await page.locator('#tfMinhas').click();
  await page.locator('#tfBusca').fill('RELAT');
  await page.waitForFunction(() => document.querySelectorAll('#tfConteudo .tf-linha').length === 1);
  assert.equal(await text('#tfConteudo .tf-linha .tf-titulo'), 'Relatório');
  const rows = (n) => page.waitForFunction((n) => document.querySelectorAll('#tfConteudo .tf-linha').length === n, n);
  await page.locator('#tfBusca').fill('nada disso');
  await rows(0);
  assert.equal(await text('#tfConteudo .tf-vazio'), 'Nenhuma tarefa aqui. Use "Nova tarefa" ou o Ctrl+Alt+D.');
  await page.locator('#tfBusca').fill('');
  await rows(6); // the done group stays collapsed
  await page.locator('#tfAbas [data-visao="quadro"]').click();
  assert.deepEqual(await texts('#tfConteudo .tf-coluna-cabeca .conta'), ['4', '1', '1', '1']);
  assert.equal(await page.locator('#tfAbas [data-visao="quadro"]').getAttribute('class'), 'on');
  const done = page.locator('#tfConteudo .tf-cartao[data-id="t2"] .tf-avancar');
  assert.equal(await done.getAttribute('title'), 'Mandar para A fazer');
  portal.reset();
  await mark();
  await done.click();
  assert.deepEqual(await settled(1), ['A fazer: Publicar banner', false]);
  assert.deepEqual(sent().slice(0, 2), ['POST /tarefa/t2/reabrir', 'POST /tarefa/t2/mover']);
  assert.deepEqual(portal.requests('POST', `${BASE}/tarefa/t2/mover`)[0].json, { status: 'a_fazer' });
  assert.equal(await page.locator('.tf-coluna[data-status="a_fazer"] [data-id="t2"]').count(), 1);
  // The list's circle advances too.
  await page.locator('#tfAbas [data-visao="lista"]').click();
  portal.reset();
  await mark();
  await page.locator(`${row('t3')} .tf-circulo`).click();
  assert.deepEqual(await settled(2), ['Em revisão: Gravar tutorial', false]);
  assert.deepEqual(portal.requests('POST')[0].json, { status: 'revisao' });
});

test('the calendar: February 2026 in five weeks, May in six, deliveries, the query and the undated note', async () => {
  await run(() => window.T.d.ir('todas'));
  await page.locator('#tfMinhas').click();
  portal.reset();
  await page.locator('#tfAbas [data-visao="calendario"]').click();
  await page.waitForSelector('.tf-cal-mes');
  await page.waitForSelector('#tfConteudo .tf-dia');
  assert.equal(await text('.tf-cal-mes'), 'fevereiro de 2026');
  assert.deepEqual(sent().filter((s) => s.includes('calendario')), ['GET /calendario?quem=eu&de=2026-02-01&ate=2026-02-28']);
  assert.deepEqual(await texts('.tf-dia-nome'), ['Dom', 'Seg', 'Ter', 'Qua', 'Qui', 'Sex', 'Sáb']);
  assert.equal(await page.locator('#tfConteudo .tf-dia').count(), 35);
  assert.deepEqual(await page.locator('#tfConteudo .tf-dia.fora').evaluateAll((d) => d.map((x) => x.dataset.dia)), [
    '2026-03-01', '2026-03-02', '2026-03-03', '2026-03-04', '2026-03-05', '2026-03-06', '2026-03-07',
  ]);
  assert.deepEqual(await page.locator('#tfConteudo .tf-dia.hoje').evaluateAll((d) => d.map((x) => x.dataset.dia)), ['2026-02-09']);
  assert.equal(await text('[data-dia="2026-02-13"] .tf-entrega'), 'Entrega: Lançamento');
  assert.equal(await page.locator('[data-dia="2026-02-13"] .tf-entrega').getAttribute('title'), 'Site novo');
  assert.deepEqual(await texts('[data-dia="2026-02-08"] .tf-cal-tarefa'), ['Revisar roteiro', 'Publicar banner']);
  // Only mine: Caio's report of the 20th stays out.
  assert.equal(await page.locator('[data-dia="2026-02-20"] .tf-cal-tarefa').count(), 0);
  assert.match(await text('.tf-cal-topo .dica'), /^\d+ sem prazo ficam fora do calendário$/);
  for (let i = 0; i < 3; i++) await page.locator('.tf-cal-topo button[title="Próximo mês"]').click();
  await page.waitForFunction(() => document.querySelector('.tf-cal-mes')?.textContent === 'maio de 2026' && document.querySelector('#tfConteudo .tf-dia'));
  assert.equal(await page.locator('#tfConteudo .tf-dia').count(), 42);
  assert.ok(sent().includes('GET /calendario?quem=eu&de=2026-05-01&ate=2026-05-31'));
  await page.locator('.tf-cal-topo button', { hasText: 'Hoje' }).click();
  await page.waitForFunction(() => document.querySelector('.tf-cal-mes')?.textContent === 'fevereiro de 2026');
  // A task due that day opens the panel.
  await page.waitForSelector('[data-dia="2026-02-08"] .tf-cal-tarefa');
  await page.locator('[data-dia="2026-02-08"] .tf-cal-tarefa', { hasText: 'Revisar roteiro' }).click();
  assert.equal(await page.locator('#tfPainel').isVisible(), true);
  assert.equal(await page.locator('#tfPainel .tf-p-titulo').inputValue(), 'Revisar roteiro');
  // Meu dia's calendar asks for this person's tasks.
  portal.reset();
  await run(() => window.T.d.ir('meudia'));
  await portal.waitFor((r) => r.path === `${BASE}/calendario`);
  assert.equal(portal.requests('GET', `${BASE}/calendario`)[0].queryString, 'quem=eu&de=2026-02-01&ate=2026-02-28');
});

test('the task panel: every action with its request, toast and reload', async () => {
  await run(() => window.T.d.ir('todas'));
  await page.locator(`${row('t7')} .tf-titulo`).click();
  const panel = page.locator('#tfPainel');
  assert.equal(await panel.isVisible(), true);
  assert.equal(await page.locator('#tfFundoPainel').isVisible(), true);
  assert.equal(await text('#tfPainel .tf-p-onde'), 'Site novo · Sprint 1');
  assert.match(await text(row('t7')), /Virada do ano/);
  assert.equal(await page.locator(`${row('t7')}.aberta`).count(), 1);
  const patches = () => portal.requests('PATCH', `${BASE}/tarefa/t7`).map((r) => r.json);
  let n = 0;
  const step = async (act, toast, body) => {
    await mark();
    await act();
    assert.deepEqual(await settled(++n), [toast, false]);
    assert.deepEqual(patches().at(-1), body);
  };
  await step(() => panel.getByRole('button', { name: '+1 semana' }).click(), 'Prazo mudado.', { prazoEm: '2027-01-04' });
  assert.equal(await panel.locator('.tf-p-data').inputValue(), '2027-01-04');
  await step(() => panel.getByRole('button', { name: 'Sem prazo' }).click(), 'Prazo tirado.', { prazoEm: '' });
  assert.equal(await text('#tfPainel .tf-p-prazo-texto'), 'Sem prazo');
  await step(() => panel.getByRole('button', { name: 'Amanhã' }).click(), 'Prazo mudado.', { prazoEm: '2026-02-10' });
  await step(() => panel.locator('.tf-p-data').fill('2026-02-12'), 'Prazo mudado.', { prazoEm: '2026-02-12' });
  const typed = (sel, value) => async () => {
    await panel.locator(sel).fill(value);
    await panel.locator(sel).blur();
  };
  await step(typed('.tf-p-horas', '2'), 'Estimativa mudada.', { horas: '2', minutos: '0' });
  await step(typed('.tf-p-minutos', '15'), 'Estimativa mudada.', { horas: '2', minutos: '15' });
  assert.equal(await text(`${row('t7')} .tf-estimativa`), '2h15');
  await step(() => panel.locator('[data-pessoa="u2"]').click(), 'Responsáveis atualizados.', { responsaveisIds: 'u1,u2' });
  assert.deepEqual(await texts('#tfPainel .tf-p-pessoas .chip.on'), ['BS Bia', 'CL Caio']);
  await step(
    async () => {
      await panel.locator('.tf-p-titulo').fill('  Virada de ano  ');
      await panel.locator('.tf-p-titulo').press('Enter');
    },
    'Título mudado.',
    { titulo: 'Virada de ano' },
  );
  await step(typed('.tf-p-descricao', 'Ver os fogos'), 'Descrição salva.', { descricao: 'Ver os fogos' });
  // A one-letter title or an unchanged description sends nothing.
  await panel.locator('.tf-p-titulo').fill('x');
  await panel.locator('.tf-p-titulo').press('Enter');
  await panel.locator('.tf-p-descricao').fill('Ver os fogos  ');
  await panel.locator('.tf-p-descricao').blur();
  await page.waitForTimeout(300);
  assert.equal(patches().length, n);
  assert.equal(await text('#tfPainel .tf-p-titulo + .segmentos .on'), 'A fazer');
  // Marking done, then reopening: concluir; reabrir and mover to a_fazer.
  portal.reset();
  await mark();
  await panel.getByRole('button', { name: 'Marcar como feita' }).click();
  assert.deepEqual(await settled(++n), ['Feita: Virada de ano', false]);
  await mark();
  await panel.getByRole('button', { name: 'Reabrir' }).click();
  assert.deepEqual(await settled(++n), ['A fazer: Virada de ano', false]);
  assert.deepEqual(
    portal.requests('POST').map((r) => [r.path.replace(BASE, ''), r.json]),
    [['/tarefa/t7/concluir', undefined], ['/tarefa/t7/reabrir', undefined], ['/tarefa/t7/mover', { status: 'a_fazer' }]],
  );
  // Choosing the current status does nothing; another one moves.
  portal.reset();
  await panel.locator('.tf-p-status [data-status="a_fazer"]').click();
  await mark();
  await panel.locator('.tf-p-status [data-status="fazendo"]').click();
  assert.deepEqual(await settled(++n), ['Fazendo: Virada de ano', false]);
  assert.deepEqual(portal.requests('POST').map((r) => r.path.replace(BASE, '')), ['/tarefa/t7/mover']);
  // A refused action is an error toast.
  portal.script('PATCH', `${BASE}/tarefa/t7`, answer.status(409, 'Alguém mudou antes.'));
  await panel.getByRole('button', { name: 'Hoje' }).click();
  assert.deepEqual(await waitToast(++n), ['Alguém mudou antes.', true]);
  assert.equal(await text('#tfPainel [data-secao="Sprint"] > div:last-child'), 'Sprint 1');
  assert.equal(await text('#tfPainel [data-secao="Projeto"] > div:last-child'), 'Site novo');
  // Escape closes the panel; so does the backdrop.
  await page.keyboard.press('Escape');
  assert.equal(await panel.isHidden(), true);
  await page.locator(`${row('t1')} .tf-titulo`).click();
  assert.equal(await text('#tfPainel [data-secao="Sprint"] > div:last-child'), 'Sprint 1 · Texto');
  await page.locator('#tfFundoPainel').click({ position: { x: 20, y: 20 } });
  assert.equal(await panel.isHidden(), true);
});

test('new tasks: from the box on Meu dia, from a sprint, and from a group', async () => {
  await run(() => window.T.d.ir('meudia'));
  await page.locator('#tfNova').click();
  assert.equal(await page.locator('#tfNovaTitulo').getAttribute('placeholder'), 'Nova tarefa no seu nome, para hoje');
  await page.locator('#tfNovaTitulo').fill('x');
  await page.locator('#tfNovaTitulo').press('Enter');
  assert.equal(await page.locator('#tfNovaBox').isVisible(), true, 'a one-letter title is not sent');
  await page.locator('#tfNovaTitulo').fill('  Ligar para o cliente ');
  await mark();
  await page.locator('#tfNovaTitulo').press('Enter');
  assert.equal(await page.locator('#tfNovaBox').isHidden(), true);
  assert.deepEqual(await settled(1), ['Anotada: Ligar para o cliente', false]);
  assert.deepEqual(portal.requests('POST', `${BASE}/tarefa`)[0].json, { titulo: 'Ligar para o cliente', prazoEm: '2026-02-09' });
  // A project's sprint, from the side bar.
  await page.locator('#listaProjetos [data-projeto="p1"]').click();
  assert.deepEqual(await run(() => window.T.alvos), ['projeto']);
  await page.waitForSelector('#listaProjetos [data-sprint="s1"]');
  assert.deepEqual([await text('#tfMigalha'), await text('#tfTitulo')], ['Projetos ›', 'Site novo']);
  await page.locator('#listaProjetos [data-sprint="s1"]').click();
  await page.waitForFunction(() => document.getElementById('tfTitulo').textContent === 'Sprint 1');
  assert.equal(await text('#tfMigalha'), 'Projetos › Site novo ›');
  assert.equal(await page.locator('#listaProjetos [data-sprint="s1"].on').count(), 1);
  await page.locator('#tfNova').click();
  assert.equal(await page.locator('#tfNovaTitulo').getAttribute('placeholder'), 'Nova tarefa em Sprint 1');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#tfNovaBox').isHidden(), true);
  // "+ Adicionar tarefa" of the done group creates and concludes.
  portal.reset();
  await page.locator('[data-grupo="feita"] .tf-grupo-cabeca').click();
  await page.locator('[data-grupo="feita"] .tf-adicionar').click();
  await page.locator('#tfNovaTitulo').fill('Já resolvido');
  await mark();
  await page.locator('#tfNovaTitulo').press('Enter');
  assert.deepEqual(await settled(2), ['Anotada: Já resolvido', false]);
  const posts = portal.requests('POST');
  assert.deepEqual(posts[0].json, { titulo: 'Já resolvido', projetoId: 'p1', projetoEntregavelId: 's1' });
  assert.match(posts[1].path, /\/tarefa\/\d+\/concluir$/);
  // And "Em revisão" moves it.
  portal.reset();
  await page.locator('[data-grupo="revisao"] .tf-adicionar').click();
  await page.locator('#tfNovaTitulo').fill('Para revisar');
  await mark();
  await page.locator('#tfNovaTitulo').press('Enter');
  await settled(3);
  assert.deepEqual(portal.requests('POST').at(-1).json, { status: 'revisao' });
});

test('the quick capture: short titles refused, the title alone sent, failures shown inside', async () => {
  await run(() => window.T.d.ir('meudia'));
  await run(() => window.T.d.abrirCaptura());
  const field = page.locator('#dmTitulo');
  assert.equal(await page.locator('#dmCaptura').isVisible(), true);
  assert.equal(await field.evaluate((e) => document.activeElement === e), true);
  await field.fill(' a ');
  await field.press('Enter');
  assert.equal(await text('#dmCapturaErro'), 'Escreva o que precisa ser feito.');
  assert.equal(portal.requests('POST').length, 0);
  portal.script('POST', `${BASE}/tarefa`, answer.status(500, 'Sem banco.'));
  await field.fill('Comprar café');
  await field.press('Enter');
  await page.waitForFunction(() => document.getElementById('dmCapturaErro').textContent === 'Sem banco.');
  assert.equal(await page.locator('#dmCaptura').isVisible(), true);
  assert.equal(await field.isEnabled(), true);
  await mark();
  await field.press('Enter');
  assert.deepEqual(await settled(1), ['Anotado. Está em Meu dia, sem prazo.', false]);
  assert.equal(await page.locator('#dmCaptura').isHidden(), true);
  assert.deepEqual(portal.requests('POST', `${BASE}/tarefa`).map((r) => r.json), [{ titulo: 'Comprar café' }, { titulo: 'Comprar café' }]);
  await run(() => window.T.d.abrirCaptura());
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#dmCaptura').isHidden(), true);
});

test('Equipe: open work per person; clearing forgets everything', async () => {
  await run(() => {
    document.getElementById('telaTarefas').hidden = true;
    document.getElementById('telaEquipe').hidden = false;
    return window.T.d.ir('equipe');
  });
  assert.deepEqual(await texts('#equipeGrade .tf-pessoa strong'), ['Bia Souza', 'Caio Lima']);
  assert.deepEqual(await texts('#equipeGrade .tf-pessoa-topo .dica'), [
    '4 em aberto · 5h estimadas · 1 atrasadas',
    '2 em aberto · — estimadas · 0 atrasadas',
  ]);
  assert.deepEqual(await texts('[data-pessoa="u1"] .tf-pessoa-tarefa .tf-titulo'), ['Revisar roteiro', 'Gravar tutorial', 'Planejar campanha', 'Virada do ano']);
  await page.locator('[data-pessoa="u2"] .tf-pessoa-tarefa .tf-titulo', { hasText: 'Relatório' }).click();
  assert.equal(await page.locator('#tfPainel .tf-p-titulo').inputValue(), 'Relatório');
  await page.keyboard.press('Escape');
  await run(() => window.T.d.limpar());
  assert.equal(await text('#contaTodas'), '');
  assert.equal(await text('#listaProjetos'), 'Nenhum projeto com tarefa aberta.');
  assert.equal(await run(() => window.T.contagens.at(-1)), 0);
});
