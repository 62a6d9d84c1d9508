// The task board's rules without a browser: São Paulo days, due texts and colours, estimates, the month grid,
// the order of a status change's requests, the calendar query, the Meu dia groups and the side bar.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  diaDe,
  hoje,
  somarDias,
  textoPrazo,
  atrasada,
  venceHoje,
  textoEstimativa,
  onde,
  corDe,
  iniciais,
  dataLonga,
  proximoStatus,
  maisUmaSemana,
  diasDoMes,
  somarMeses,
  pedidosDeStatus,
  consultaCalendario,
  grupos,
  projetosDaLateral,
  resumoDaPessoa,
} from '../../../page/js/demandas.js';

test('the day of an instant is its São Paulo date, also across midnight UTC', () => {
  const cases = [
    ['2026-03-10T01:30:00Z', '2026-03-09'], // 22:30 of the 9th in São Paulo
    ['2026-03-10T02:59:59Z', '2026-03-09'],
    ['2026-03-10T03:00:00Z', '2026-03-10'],
    ['2026-12-31T23:00:00-03:00', '2026-12-31'],
    ['2027-01-01T02:00:00Z', '2026-12-31'],
    ['', ''],
    [null, ''],
    ['não é data', ''],
  ];
  for (const [instant, day] of cases) assert.equal(diaDe(instant), day, String(instant));
  assert.equal(hoje(new Date('2026-03-10T01:30:00Z')), '2026-03-09');
});

test('adding days goes through month and year ends', () => {
  assert.equal(somarDias('2026-12-28', 7), '2027-01-04');
  assert.equal(somarDias('2026-03-01', -1), '2026-02-28');
  assert.equal(somarDias('2028-02-28', 1), '2028-02-29');
  assert.equal(maisUmaSemana({ prazoEm: '2026-12-28T15:00:00Z' }, '2026-12-01'), '2027-01-04');
  assert.equal(maisUmaSemana({ prazoEm: null }, '2026-12-01'), '2026-12-08');
});

test('due texts and colours around today, with today taken in São Paulo at 22:30 (01:30 UTC next day)', () => {
  const now = new Date('2026-03-10T01:30:00Z');
  const today = hoje(now); // 2026-03-09
  const task = (prazoEm, status = 'a_fazer') => ({ prazoEm, status });
  const cases = [
    // due instant, text, overdue, due today
    ['2026-03-09T02:00:00Z', 'Ontem', true, false], // 23:00 of the 8th in São Paulo
    ['2026-03-09T12:00:00Z', 'Hoje', false, true],
    ['2026-03-10T02:30:00Z', 'Hoje', false, true], // still the 9th in São Paulo
    ['2026-03-10T12:00:00Z', 'Amanhã', false, false],
    ['2026-03-01T12:00:00Z', '01/03', true, false],
    ['2026-04-20T12:00:00Z', '20/04', false, false],
    [null, 'Sem prazo', false, false],
  ];
  for (const [due, text, late, dueToday] of cases) {
    const t = task(due);
    assert.equal(textoPrazo(diaDe(due), today), text, String(due));
    assert.equal(atrasada(t, today), late, `overdue ${due}`);
    assert.equal(venceHoje(t, today), dueToday, `today ${due}`);
  }
  // A done task due yesterday still reads "Ontem" but is not coloured.
  const done = task('2026-03-09T02:00:00Z', 'feita');
  assert.equal(atrasada(done, today), false);
  assert.equal(venceHoje(task('2026-03-09T12:00:00Z', 'feita'), today), false);
});

test('estimates: 0, 45, 120, 135 and more', () => {
  const cases = [[0, '—'], [null, '—'], ['', '—'], [45, '45 min'], [59, '59 min'], [60, '1h'], [120, '2h'], [135, '2h15'], [65, '1h05'], [1500, '25h']];
  for (const [min, text] of cases) assert.equal(textoEstimativa(min), text, String(min));
});

test('where a task belongs, person colours and initials', () => {
  assert.equal(onde({ projeto: { titulo: 'Site' }, sprint: { nome: 'S1' } }), 'Site · S1');
  assert.equal(onde({ projeto: { titulo: 'Site' } }), 'Site');
  assert.equal(onde({ empresa: { nome: 'ACME' }, negociacao: { titulo: 'Deal' } }), 'ACME');
  assert.equal(onde({ negociacao: { titulo: 'Deal' } }), 'Deal');
  assert.equal(onde({}), 'Solta');
  // "a" = 97, 97 % 5 = 2; "ab" = 195 % 5 = 0.
  assert.equal(corDe('a'), '#475467');
  assert.equal(corDe('ab'), '#155DFC');
  assert.equal(iniciais('ana beatriz souza'), 'AB');
  assert.equal(iniciais('  Caio '), 'C');
  assert.equal(iniciais(''), '?');
  assert.equal(dataLonga(new Date('2026-03-10T01:30:00Z')), 'Segunda-feira, 9 de março');
});

test('month grids: February 2026 has five weeks, a month starting on Saturday six', () => {
  const feb = diasDoMes('2026-02');
  assert.equal(feb.length, 35);
  assert.equal(feb[0], '2026-02-01');
  assert.equal(feb[27], '2026-02-28');
  assert.deepEqual(feb.slice(28), ['2026-03-01', '2026-03-02', '2026-03-03', '2026-03-04', '2026-03-05', '2026-03-06', '2026-03-07']);
  const aug = diasDoMes('2026-08'); // starts on a Saturday, 31 days
  assert.equal(aug.length, 42);
  assert.equal(aug[0], '2026-07-26');
  assert.equal(aug[41], '2026-09-05');
  const may = diasDoMes('2026-05'); // starts on a Friday, ends on Sunday the 31st: the 36th day is in May
  assert.equal(may.length, 42);
  assert.equal(may[35], '2026-05-31');
  assert.equal(somarMeses('2026-12', 1), '2027-01');
  assert.equal(somarMeses('2026-01', -1), '2025-12');
});

test('status changes: the requests and their order', () => {
  const cases = [
    ['a_fazer', 'fazendo', [['mover', { status: 'fazendo' }]]],
    ['fazendo', 'feita', [['concluir']]],
    ['revisao', 'feita', [['concluir']]],
    ['feita', 'a_fazer', [['reabrir'], ['mover', { status: 'a_fazer' }]]],
    ['feita', 'revisao', [['reabrir'], ['mover', { status: 'revisao' }]]],
    ['feita', 'fazendo', [['reabrir']]],
    ['revisao', 'revisao', []],
  ];
  for (const [from, to, want] of cases) assert.deepEqual(pedidosDeStatus(from, to), want, `${from} → ${to}`);
  assert.deepEqual(['a_fazer', 'fazendo', 'revisao', 'feita'].map(proximoStatus), ['fazendo', 'revisao', 'feita', 'a_fazer']);
  // Advancing a done task reopens it to "a fazer": reabrir, then mover.
  assert.deepEqual(pedidosDeStatus('feita', proximoStatus('feita')), [['reabrir'], ['mover', { status: 'a_fazer' }]]);
});

test('the calendar query carries its parameters in order', () => {
  const st = (over) => ({ tela: 'todas', projetoId: null, sprintId: null, soMinhas: false, busca: '', ...over });
  const cases = [
    [st({ tela: 'projeto', projetoId: 'p1', sprintId: 's2', busca: 'logo' }), 'projeto=p1&sprint=s2&q=logo&de=2026-02-01&ate=2026-02-28'],
    [st({ tela: 'projeto', projetoId: 'p1', soMinhas: true }), 'projeto=p1&quem=eu&de=2026-02-01&ate=2026-02-28'],
    [st({ tela: 'soltas' }), 'projeto=sem&de=2026-02-01&ate=2026-02-28'],
    [st({ tela: 'meudia' }), 'quem=eu&de=2026-02-01&ate=2026-02-28'],
    [st({ soMinhas: true }), 'quem=eu&de=2026-02-01&ate=2026-02-28'],
    [st({ busca: 'a b' }), 'q=a+b&de=2026-02-01&ate=2026-02-28'],
  ];
  for (const [state, query] of cases) assert.equal(consultaCalendario(state, '2026-02'), query);
  assert.equal(consultaCalendario(st({}), '2028-02'), 'de=2028-02-01&ate=2028-02-29');
});

const EU = 'u1';
const me = [{ id: EU, nome: 'Bia' }];
const other = [{ id: 'u2', nome: 'Caio' }];
const t = (id, over = {}) => ({ id, titulo: `Tarefa ${id}`, status: 'a_fazer', prazoEm: null, responsaveis: me, projeto: null, ...over });

test('Meu dia groups, in order and only non-empty, with "Depois" for what the lists leave out', () => {
  const meu = { atrasadas: [t('1')], hoje: [], semana: [t('2')], semPrazo: [t('3')], feitasHoje: [t('4', { status: 'feita' })] };
  const todas = [
    ...Object.values(meu).flat(),
    t('5', { prazoEm: '2027-01-20T15:00:00Z' }), // mine, three weeks out, in no list → Depois
    t('6', { prazoEm: '2027-01-20T15:00:00Z', responsaveis: other }),
    t('7', { prazoEm: '2027-01-20T15:00:00Z', status: 'feita' }),
    t('8'), // mine without a due date, in no list: not Depois
  ];
  const st = { tela: 'meudia', soMinhas: true, busca: '' };
  const gs = grupos(st, { meu, todas }, EU);
  assert.deepEqual(gs.map((g) => [g.chave, g.nome, g.tarefas.map((x) => x.id)]), [
    ['atrasadas', 'Atrasadas', ['1']],
    ['semana', 'Próximos 7 dias', ['2']],
    ['depois', 'Depois', ['5']],
    ['semPrazo', 'Sem prazo', ['3']],
    ['feitasHoje', 'Feitas hoje', ['4']],
  ]);
  assert.deepEqual(gs.map((g) => g.status), ['a_fazer', 'a_fazer', 'a_fazer', 'a_fazer', 'feita']);
  // Search ignores case; on other views every status is a group, shown even when empty.
  const all = grupos({ tela: 'todas', soMinhas: true, busca: 'TAREFA 6' }, { meu, todas }, EU);
  assert.deepEqual(all.map((g) => [g.chave, g.tarefas.length]), [['a_fazer', 0], ['fazendo', 0], ['revisao', 0], ['feita', 0]]);
  const mine = grupos({ tela: 'todas', soMinhas: false, busca: 'tarefa 6' }, { meu, todas }, EU);
  assert.deepEqual(mine.map((g) => g.tarefas.map((x) => x.id)), [['6'], [], [], []]);
});

test('the side bar lists projects with open tasks plus the shown one, in Portuguese order', () => {
  const opcoes = {
    projetos: [
      { id: 'p1', titulo: 'Zebra', sprints: [{ id: 's1', nome: 'Sprint 1' }, { id: 's2', nome: 'Sprint 2' }] },
      { id: 'p2', titulo: 'Árvore', sprints: [] },
      { id: 'p3', titulo: 'Banco', sprints: [] },
      { id: 'p4', titulo: 'Casa', sprints: [] },
    ],
  };
  const todas = [
    t('1', { projeto: { id: 'p1', titulo: 'Zebra' }, sprint: { id: 's1' } }),
    t('2', { projeto: { id: 'p1', titulo: 'Zebra' }, sprint: { id: 's1' }, status: 'feita' }),
    t('3', { projeto: { id: 'p2', titulo: 'Árvore' } }),
    t('4', { projeto: { id: 'p3', titulo: 'Banco' }, status: 'feita' }),
  ];
  const list = projetosDaLateral(todas, opcoes, { tela: 'projeto', projetoId: 'p4' });
  assert.deepEqual(list.map((p) => [p.titulo, p.abertas]), [['Árvore', 1], ['Casa', 0], ['Zebra', 1]]);
  assert.deepEqual(list[2].sprints.map((s) => [s.nome, s.abertas]), [['Sprint 1', 1], ['Sprint 2', 0]]);
});

test('a person\'s open work: count, estimate, overdue, by due day with undated last', () => {
  const todas = [
    t('1', { prazoEm: '2026-03-20T15:00:00Z', estimativaMin: 45 }),
    t('2', { estimativaMin: 90 }),
    t('3', { prazoEm: '2026-03-01T15:00:00Z' }),
    t('4', { status: 'feita', estimativaMin: 600 }),
    t('5', { responsaveis: other }),
  ];
  const r = resumoDaPessoa(me[0], todas, '2026-03-09');
  assert.deepEqual(r.tarefas.map((x) => x.id), ['3', '1', '2']);
  assert.equal(r.texto, '3 em aberto · 2h15 estimadas · 1 atrasadas');
});
