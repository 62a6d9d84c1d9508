// Tasks kept on the portal: Meu dia, all tasks, loose tasks and projects with sprints as a list, a board or a
// month calendar; the task panel; the Equipe view; the quick capture. The portal holds the rules (what is late,
// what Meu dia lists); this module draws and sends the user's actions, and reloads after each one.
//
//   const demandas = criarDemandas({
//     portal(),          // portal base address, without a trailing slash
//     token(),           // portal login token; nothing is loaded without one
//     euId(),            // this person's portal id
//     toast(texto, erro),
//     aoContar(n),       // optional: this person's overdue tasks, for the side bar badge
//     irPara(alvo),      // asks the shell to show a screen ('projeto' from the project list)
//   });
//   demandas.ir(tela, { projetoId, sprintId })   // tela: 'meudia' | 'todas' | 'soltas' | 'equipe' | 'projeto'
//   demandas.atualizar()                          // loads from the portal (one load at a time); a promise
//   demandas.abrirCaptura()                       // the quick capture overlay (hotkey Ctrl+Alt+D)
//   demandas.limpar()                             // forgets everything (the account disconnected)
//
// Days are São Paulo days (YYYY-MM-DD) wherever they are labelled or coloured. Text from the portal is only ever
// set as text, never as markup.

const FUSO = 'America/Sao_Paulo';
const DIA_MS = 86400000;
const RECARGA_MS = 180000;
const BUSCA_MS = 200;

export const STATUS = [
  ['a_fazer', 'A fazer'],
  ['fazendo', 'Fazendo'],
  ['revisao', 'Em revisão'],
  ['feita', 'Feita'],
];
const NOME_STATUS = Object.fromEntries(STATUS);
const COR_STATUS = { a_fazer: '#475467', fazendo: '#155DFC', revisao: '#B54708', feita: '#067647' };
const GRUPOS_MEU_DIA = [
  ['atrasadas', 'Atrasadas'],
  ['hoje', 'Hoje'],
  ['semana', 'Próximos 7 dias'],
  ['depois', 'Depois'],
  ['semPrazo', 'Sem prazo'],
  ['feitasHoje', 'Feitas hoje'],
];
const LISTAS_MEU_DIA = ['atrasadas', 'hoje', 'semana', 'semPrazo', 'feitasHoje'];
const MESES = ['janeiro', 'fevereiro', 'março', 'abril', 'maio', 'junho', 'julho', 'agosto', 'setembro', 'outubro',
  'novembro', 'dezembro'];
const SEMANA = ['Dom', 'Seg', 'Ter', 'Qua', 'Qui', 'Sex', 'Sáb'];
const CORES_PESSOA = ['#155DFC', '#0B0F19', '#475467', '#0F4FDB', '#344054'];

// ---- Days, in São Paulo ----

const formatoDia = new Intl.DateTimeFormat('en-CA', { timeZone: FUSO, year: 'numeric', month: '2-digit', day: '2-digit' });

export function diaDe(instante) {
  if (instante === null || instante === undefined || instante === '') return '';
  const d = instante instanceof Date ? instante : new Date(instante);
  if (Number.isNaN(d.getTime())) return '';
  const p = Object.fromEntries(formatoDia.formatToParts(d).map((x) => [x.type, x.value]));
  return `${p.year}-${p.month}-${p.day}`;
}

export const hoje = (agora = new Date()) => diaDe(agora);

// Counted on the day at 12:00 UTC, which is the same calendar day everywhere near São Paulo.
export function somarDias(dia, n) {
  const [a, m, d] = dia.split('-').map(Number);
  return new Date(Date.UTC(a, m - 1, d, 12) + n * DIA_MS).toISOString().slice(0, 10);
}

export const diaDoPrazo = (t) => diaDe(t?.prazoEm);

export function textoPrazo(dia, diaHoje) {
  if (!dia) return 'Sem prazo';
  if (dia === diaHoje) return 'Hoje';
  if (dia === somarDias(diaHoje, 1)) return 'Amanhã';
  if (dia === somarDias(diaHoje, -1)) return 'Ontem';
  return `${dia.slice(8, 10)}/${dia.slice(5, 7)}`;
}

export function atrasada(t, diaHoje) {
  const dia = diaDoPrazo(t);
  return t.status !== 'feita' && dia !== '' && dia < diaHoje;
}

export function venceHoje(t, diaHoje) {
  return t.status !== 'feita' && diaDoPrazo(t) === diaHoje;
}

export function textoEstimativa(min) {
  const n = Math.round(Number(min) || 0);
  if (n <= 0) return '—';
  if (n < 60) return `${n} min`;
  const h = Math.floor(n / 60);
  const m = n % 60;
  return m === 0 ? `${h}h` : `${h}h${String(m).padStart(2, '0')}`;
}

export function onde(t) {
  if (t.projeto) return t.sprint ? `${t.projeto.titulo} · ${t.sprint.nome}` : t.projeto.titulo;
  return t.empresa?.nome || t.negociacao?.titulo || 'Solta';
}

export function corDe(id) {
  let soma = 0;
  for (const c of String(id ?? '')) soma += c.codePointAt(0);
  return CORES_PESSOA[soma % CORES_PESSOA.length];
}

export function iniciais(nome) {
  const palavras = String(nome ?? '').trim().split(/\s+/).filter(Boolean);
  if (!palavras.length) return '?';
  return palavras.slice(0, 2).map((p) => p[0].toUpperCase()).join('');
}

export function dataLonga(agora = new Date()) {
  const t = new Intl.DateTimeFormat('pt-BR', { timeZone: FUSO, weekday: 'long', day: 'numeric', month: 'long' }).format(agora);
  return t.charAt(0).toUpperCase() + t.slice(1);
}

export const proximoStatus = (s) => STATUS[(STATUS.findIndex(([k]) => k === s) + 1) % STATUS.length][0];

// "+1 semana": seven days after the due day, or after today without one.
export const maisUmaSemana = (t, diaHoje) => somarDias(diaDoPrazo(t) || diaHoje, 7);

// The month grid: from the Sunday on or before the 1st, 42 days, or 35 when the 36th is already outside.
export function diasDoMes(mes) {
  const [a, m] = mes.split('-').map(Number);
  const primeiro = `${mes}-01`;
  const semana = new Date(Date.UTC(a, m - 1, 1, 12)).getUTCDay();
  const inicio = somarDias(primeiro, -semana);
  const dias = Array.from({ length: 42 }, (_, i) => somarDias(inicio, i));
  return dias[35].slice(0, 7) === mes ? dias : dias.slice(0, 35);
}

export function somarMeses(mes, n) {
  const [a, m] = mes.split('-').map(Number);
  const d = new Date(Date.UTC(a, m - 1 + n, 1));
  return d.toISOString().slice(0, 7);
}

export function ultimoDia(mes) {
  return somarDias(`${somarMeses(mes, 1)}-01`, -1);
}

// The portal requests a status change takes, in order.
export function pedidosDeStatus(de, para) {
  if (de === para) return [];
  if (para === 'feita') return [['concluir']];
  if (de === 'feita') return para === 'fazendo' ? [['reabrir']] : [['reabrir'], ['mover', { status: para }]];
  return [['mover', { status: para }]];
}

// The calendar's query, its parameters in a fixed order.
export function consultaCalendario(st, mes) {
  const q = new URLSearchParams();
  if (st.tela === 'projeto') {
    if (st.projetoId) q.set('projeto', st.projetoId);
    if (st.sprintId) q.set('sprint', st.sprintId);
  }
  if (st.tela === 'soltas') q.set('projeto', 'sem');
  if (st.tela === 'meudia' || st.soMinhas) q.set('quem', 'eu');
  if (st.busca) q.set('q', st.busca);
  q.set('de', `${mes}-01`);
  q.set('ate', ultimoDia(mes));
  return q.toString();
}

const minha = (t, eu) => (t.responsaveis ?? []).some((r) => String(r.id) === String(eu));

export function filtrar(tarefas, st, eu) {
  const busca = st.busca.trim().toLocaleLowerCase('pt-BR');
  return tarefas.filter(
    (t) =>
      (!st.soMinhas || st.tela === 'meudia' || minha(t, eu)) &&
      (!busca || String(t.titulo ?? '').toLocaleLowerCase('pt-BR').includes(busca)),
  );
}

// This person's open tasks with a due date that none of the Meu dia lists holds: nothing of theirs drops out.
export function depois(meu, todas, eu) {
  const listadas = new Set(LISTAS_MEU_DIA.flatMap((k) => (meu?.[k] ?? []).map((t) => String(t.id))));
  return todas.filter((t) => minha(t, eu) && !listadas.has(String(t.id)) && t.status !== 'feita' && t.prazoEm);
}

export function listaBase(st, dados) {
  if (st.tela === 'meudia') return LISTAS_MEU_DIA.flatMap((k) => dados.meu?.[k] ?? []);
  if (st.tela === 'soltas') return dados.todas.filter((t) => !t.projeto);
  if (st.tela === 'projeto') {
    return dados.todas.filter(
      (t) => String(t.projeto?.id) === String(st.projetoId) && (!st.sprintId || String(t.sprint?.id) === String(st.sprintId)),
    );
  }
  return dados.todas;
}

// The list view's groups: { chave, nome, classe, tarefas, status (for new tasks) }.
export function grupos(st, dados, eu) {
  if (st.tela === 'meudia') {
    const fontes = { ...dados.meu, depois: depois(dados.meu, dados.todas, eu) };
    return GRUPOS_MEU_DIA.map(([chave, nome]) => ({
      chave,
      nome,
      classe: `g-${chave}`,
      tarefas: filtrar(fontes[chave] ?? [], st, eu),
      status: chave === 'feitasHoje' ? 'feita' : 'a_fazer',
    })).filter((g) => g.tarefas.length);
  }
  const base = filtrar(listaBase(st, dados), st, eu);
  return STATUS.map(([chave, nome]) => ({
    chave,
    nome,
    classe: `st-${chave}`,
    tarefas: base.filter((t) => t.status === chave),
    status: chave,
  }));
}

const aberta = (t) => t.status !== 'feita';
const colar = new Intl.Collator('pt-BR');

// The side bar's projects: those with an open task plus the one shown, by title.
export function projetosDaLateral(todas, opcoes, st) {
  const porId = new Map();
  for (const p of opcoes?.projetos ?? []) porId.set(String(p.id), { id: p.id, titulo: p.titulo, sprints: p.sprints ?? [] });
  const abertos = todas.filter(aberta);
  const lista = new Map();
  const incluir = (id, titulo) => {
    const k = String(id);
    if (lista.has(k)) return;
    const p = porId.get(k) ?? { id, titulo: titulo ?? 'Projeto', sprints: [] };
    const deles = abertos.filter((t) => String(t.projeto?.id) === k);
    lista.set(k, {
      ...p,
      abertas: deles.length,
      sprints: p.sprints.map((s) => ({ ...s, abertas: deles.filter((t) => String(t.sprint?.id) === String(s.id)).length })),
    });
  };
  for (const t of abertos) if (t.projeto) incluir(t.projeto.id, t.projeto.titulo);
  if (st.tela === 'projeto' && st.projetoId != null) incluir(st.projetoId);
  return [...lista.values()].sort((a, b) => colar.compare(a.titulo ?? '', b.titulo ?? ''));
}

export function resumoDaPessoa(pessoa, todas, diaHoje) {
  const tarefas = todas
    .filter((t) => aberta(t) && minha(t, pessoa.id))
    .sort((a, b) => (diaDoPrazo(a) || '9999').localeCompare(diaDoPrazo(b) || '9999'));
  const minutos = tarefas.reduce((s, t) => s + (Number(t.estimativaMin) || 0), 0);
  const atrasadas = tarefas.filter((t) => atrasada(t, diaHoje)).length;
  return { tarefas, texto: `${tarefas.length} em aberto · ${textoEstimativa(minutos)} estimadas · ${atrasadas} atrasadas` };
}

// ---- DOM helpers ----

function el(tag, props = {}, ...filhos) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k === 'style') Object.assign(e.style, v);
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (k in e && typeof e[k] !== 'function') e[k] = v;
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const f of filhos.flat(Infinity)) if (f !== null && f !== undefined && f !== false) e.append(f);
  return e;
}

function avatar(pessoa) {
  return el('span', {
    class: 'tf-avatar',
    title: pessoa.nome ?? '',
    style: { background: corDe(pessoa.id) },
    text: iniciais(pessoa.nome),
  });
}

export function criarDemandas(o) {
  const $ = (id) => document.getElementById(id);
  const ui = {
    migalha: $('tfMigalha'),
    titulo: $('tfTitulo'),
    busca: $('tfBusca'),
    minhas: $('tfMinhas'),
    atualizar: $('tfAtualizar'),
    nova: $('tfNova'),
    abas: $('tfAbas'),
    novaBox: $('tfNovaBox'),
    novaTitulo: $('tfNovaTitulo'),
    erro: $('tfErro'),
    conteudo: $('tfConteudo'),
    equipe: $('equipeGrade'),
    contaTodas: $('contaTodas'),
    contaSoltas: $('contaSoltas'),
    projetos: $('listaProjetos'),
    fundo: $('tfFundoPainel'),
    painel: $('tfPainel'),
    captura: $('dmCaptura'),
    capturaTitulo: $('dmTitulo'),
    capturaErro: $('dmCapturaErro'),
  };

  const st = {
    tela: 'meudia',
    projetoId: null,
    sprintId: null,
    visao: 'lista',
    busca: '',
    soMinhas: false,
    recolhidos: new Set(['feita', 'feitasHoje']),
    aberta: null,
    mes: hoje().slice(0, 7),
    novaStatus: 'a_fazer',
  };
  const dados = { opcoes: null, todas: [], meu: null, cal: null, carregado: false };
  let indice = new Map();
  let carregando = false;
  let buscaTimer = null;

  const eu = () => o.euId?.();

  async function pedir(metodo, caminho, corpo) {
    const init = { method: metodo, headers: { Authorization: `Bearer ${o.token() ?? ''}` } };
    if (corpo !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(corpo);
    }
    let r;
    try {
      r = await fetch(`${String(o.portal()).replace(/\/$/, '')}/api/pradnel/demandas/${caminho}`, init);
    } catch {
      throw new Error('Sem conexão com o portal da Vandrel.');
    }
    let json = {};
    try {
      json = await r.json();
      if (!json || typeof json !== 'object') json = {};
    } catch {
      json = {};
    }
    if (!r.ok || json.ok === false) {
      throw new Error(typeof json.erro === 'string' && json.erro ? json.erro : `O portal respondeu ${r.status}.`);
    }
    return json;
  }

  function mostrarErro(texto) {
    ui.erro.textContent = texto;
    ui.erro.hidden = !texto;
  }

  function reindexar() {
    indice = new Map();
    const todasAsListas = [dados.todas, ...LISTAS_MEU_DIA.map((k) => dados.meu?.[k] ?? []), dados.cal?.tarefas ?? []];
    for (const lista of todasAsListas) for (const t of lista) indice.set(String(t.id), t);
  }

  // ---- Loading ----

  async function carregarCalendario() {
    for (;;) {
      const consulta = consultaCalendario(st, st.mes);
      const cal = await pedir('GET', `calendario?${consulta}`);
      // The filter or month may have changed while the answer was on its way.
      if (consulta === consultaCalendario(st, st.mes)) {
        dados.cal = { tarefas: cal.tarefas ?? [], entregas: cal.entregas ?? [], semPrazo: Number(cal.semPrazo) || 0 };
        return;
      }
    }
  }

  async function atualizar() {
    if (carregando || !o.token()) return;
    carregando = true;
    mostrarErro('');
    try {
      let falhaTodas = null;
      const [opcoes, meu, quadro] = await Promise.all([
        dados.opcoes ? null : pedir('GET', 'opcoes'),
        pedir('GET', 'meu-dia'),
        pedir('GET', 'quadro').catch((e) => {
          falhaTodas = e;
          return null;
        }),
      ]);
      if (opcoes) dados.opcoes = { projetos: opcoes.projetos ?? [], responsaveis: opcoes.responsaveis ?? [] };
      dados.meu = Object.fromEntries(LISTAS_MEU_DIA.map((k) => [k, meu[k] ?? []]));
      if (quadro) dados.todas = quadro.tarefas ?? [];
      dados.carregado = true;
      if (st.visao === 'calendario' && st.tela !== 'equipe') await carregarCalendario();
      reindexar();
      o.aoContar?.(dados.meu.atrasadas.length);
      desenhar();
      if (falhaTodas) {
        mostrarErro(`Não deu para trazer a lista de todas as tarefas (${falhaTodas.message}). O Meu dia está em dia.`);
      }
    } catch (e) {
      mostrarErro(e.message);
    } finally {
      carregando = false;
    }
  }

  // ---- Actions: nothing changes here before the portal confirms; a reload follows every success ----

  async function agir(passos, mensagem) {
    try {
      for (const [metodo, caminho, corpo] of passos) await pedir(metodo, caminho, corpo);
      o.toast(mensagem);
      await atualizar();
    } catch (e) {
      o.toast(e.message, true);
    }
  }

  function mudarStatus(t, para) {
    const passos = pedidosDeStatus(t.status, para).map(([acao, corpo]) => ['POST', `tarefa/${t.id}/${acao}`, corpo]);
    if (!passos.length) return Promise.resolve();
    return agir(passos, `${NOME_STATUS[para]}: ${t.titulo}`);
  }

  const mudar = (t, corpo, mensagem) => agir([['PATCH', `tarefa/${t.id}`, corpo]], mensagem);

  async function criar(titulo, status) {
    const corpo = { titulo };
    if (st.tela === 'projeto' && st.projetoId != null) {
      corpo.projetoId = st.projetoId;
      if (st.sprintId != null) corpo.projetoEntregavelId = st.sprintId;
    }
    if (st.tela === 'meudia') corpo.prazoEm = hoje();
    try {
      const r = await pedir('POST', 'tarefa', corpo);
      if (status !== 'a_fazer') {
        const acao = status === 'feita' ? ['concluir'] : ['mover', { status }];
        await pedir('POST', `tarefa/${r.id}/${acao[0]}`, acao[1]);
      }
      o.toast(`Anotada: ${titulo}`);
      await atualizar();
    } catch (e) {
      o.toast(e.message, true);
    }
  }

  // ---- Drawing ----

  function projetoAtual() {
    return projetosDaLateral(dados.todas, dados.opcoes, st).find((p) => String(p.id) === String(st.projetoId));
  }

  function desenharCabecalho() {
    let migalha = '';
    let titulo = '';
    if (st.tela === 'meudia') {
      migalha = `${dataLonga()} ·`;
      titulo = 'Meu dia';
    } else if (st.tela === 'todas') {
      titulo = 'Todas as tarefas';
    } else if (st.tela === 'soltas') {
      migalha = 'Sem projeto ·';
      titulo = 'Tarefas soltas';
    } else if (st.tela === 'projeto') {
      const p = projetoAtual();
      const nome = p?.titulo || 'Projeto';
      const sprint = p?.sprints.find((s) => String(s.id) === String(st.sprintId));
      if (st.sprintId != null) {
        migalha = `Projetos › ${nome} ›`;
        titulo = sprint?.nome ?? '';
      } else {
        migalha = 'Projetos ›';
        titulo = nome;
      }
    }
    ui.migalha.textContent = migalha;
    ui.titulo.textContent = titulo;
    ui.minhas.hidden = st.tela === 'meudia';
    ui.minhas.setAttribute('aria-pressed', String(st.soMinhas));
    for (const b of ui.abas.querySelectorAll('[data-visao]')) b.classList.toggle('on', b.dataset.visao === st.visao);
  }

  function prazo(t, diaHoje) {
    const classe = atrasada(t, diaHoje) ? 'tf-prazo atrasada' : venceHoje(t, diaHoje) ? 'tf-prazo vence-hoje' : 'tf-prazo';
    return el('span', { class: classe, text: textoPrazo(diaDoPrazo(t), diaHoje) });
  }

  const avatares = (t) =>
    t.responsaveis?.length
      ? el('span', { class: 'tf-avatares' }, t.responsaveis.map(avatar))
      : el('span', { class: 'tf-avatares', text: '—' });

  function circulo(t) {
    const cor = COR_STATUS[t.status] ?? COR_STATUS.a_fazer;
    return el('button', {
      type: 'button',
      class: 'tf-circulo',
      title: `${NOME_STATUS[t.status] ?? t.status} · clique para avançar`,
      style: { borderColor: cor, background: t.status === 'feita' ? cor : 'transparent' },
      onclick: (e) => {
        e.stopPropagation();
        mudarStatus(t, proximoStatus(t.status));
      },
    });
  }

  function linha(t, diaHoje) {
    return el(
      'div',
      { class: `tf-linha${st.aberta === String(t.id) ? ' aberta' : ''}`, 'data-id': t.id },
      circulo(t),
      el('button', {
        type: 'button',
        class: `tf-titulo${t.status === 'feita' ? ' feita' : ''}`,
        text: t.titulo,
        onclick: () => abrirPainel(t.id),
      }),
      avatares(t),
      prazo(t, diaHoje),
      el('span', { class: 'tf-estimativa', text: textoEstimativa(t.estimativaMin) }),
      el('span', { class: 'tf-onde', text: onde(t) }),
    );
  }

  function desenharLista(diaHoje) {
    const gs = grupos(st, dados, eu());
    if (!gs.some((g) => g.tarefas.length)) {
      return [el('p', { class: 'tf-vazio', text: 'Nenhuma tarefa aqui. Use "Nova tarefa" ou o Ctrl+Alt+D.' })];
    }
    return gs.map((g) => {
      const fechado = st.recolhidos.has(g.chave);
      const alternar = () => {
        if (fechado) st.recolhidos.delete(g.chave);
        else st.recolhidos.add(g.chave);
        desenhar();
      };
      return el(
        'section',
        { class: 'tf-grupo', 'data-grupo': g.chave },
        el(
          'button',
          { type: 'button', class: 'tf-grupo-cabeca', onclick: alternar },
          el('span', { class: 'tf-seta', text: fechado ? '▸' : '▾' }),
          el('span', { class: `st ${g.classe}`, text: g.nome }),
          el('span', { class: 'conta', text: String(g.tarefas.length) }),
        ),
        !fechado && [
          el(
            'div',
            { class: 'tf-cabeca' },
            ['', 'Tarefa', 'Responsável', 'Prazo', 'Estimativa', 'Onde'].map((c) => el('span', { text: c })),
          ),
          g.tarefas.map((t) => linha(t, diaHoje)),
          el('button', { type: 'button', class: 'link tf-adicionar', text: '+ Adicionar tarefa', onclick: () => abrirNova(g.status) }),
        ],
      );
    });
  }

  function desenharQuadro(diaHoje) {
    const base = filtrar(listaBase(st, dados), st, eu());
    return [
      el(
        'div',
        { class: 'tf-quadro' },
        STATUS.map(([chave, nome]) => {
          const deles = base.filter((t) => t.status === chave);
          return el(
            'div',
            { class: 'tf-coluna', 'data-status': chave },
            el(
              'div',
              { class: 'tf-coluna-cabeca' },
              el('span', { class: `st st-${chave}`, text: nome }),
              el('span', { class: 'conta', text: String(deles.length) }),
            ),
            deles.map((t) =>
              el(
                'div',
                { class: `tf-cartao${st.aberta === String(t.id) ? ' aberta' : ''}`, 'data-id': t.id },
                el('button', { type: 'button', class: 'tf-titulo', text: t.titulo, onclick: () => abrirPainel(t.id) }),
                el('div', { class: 'tf-onde', text: onde(t) }),
                el(
                  'div',
                  { class: 'tf-cartao-pe' },
                  avatares(t),
                  prazo(t, diaHoje),
                  el('button', {
                    type: 'button',
                    class: 'tf-avancar',
                    text: '→',
                    title: `Mandar para ${NOME_STATUS[proximoStatus(t.status)]}`,
                    onclick: () => mudarStatus(t, proximoStatus(t.status)),
                  }),
                ),
              ),
            ),
          );
        }),
      ),
    ];
  }

  function trocarMes(mes) {
    st.mes = mes;
    dados.cal = null;
    desenhar();
    atualizar();
  }

  function desenharCalendario(diaHoje) {
    const [ano, mes] = st.mes.split('-').map(Number);
    const topo = el(
      'div',
      { class: 'tf-cal-topo' },
      el('button', {
        type: 'button',
        class: 'btn pequeno',
        text: '‹',
        title: 'Mês anterior',
        onclick: () => trocarMes(somarMeses(st.mes, -1)),
      }),
      el('strong', { class: 'tf-cal-mes', text: `${MESES[mes - 1]} de ${ano}` }),
      el('button', {
        type: 'button',
        class: 'btn pequeno',
        text: '›',
        title: 'Próximo mês',
        onclick: () => trocarMes(somarMeses(st.mes, 1)),
      }),
      el('button', { type: 'button', class: 'btn pequeno', text: 'Hoje', onclick: () => trocarMes(hoje().slice(0, 7)) }),
      dados.cal && el('span', { class: 'dica', text: `${dados.cal.semPrazo} sem prazo ficam fora do calendário` }),
    );
    if (!dados.cal) return [topo, el('p', { class: 'tf-vazio', text: 'Carregando o calendário…' })];
    const tarefas = filtrar(dados.cal.tarefas, st, eu());
    const dias = diasDoMes(st.mes);
    return [
      topo,
      el('div', { class: 'tf-calendario tf-semana' }, SEMANA.map((d) => el('div', { class: 'tf-dia-nome', text: d }))),
      el(
        'div',
        { class: 'tf-calendario' },
        dias.map((dia) =>
          el(
            'div',
            {
              class: `tf-dia${dia.slice(0, 7) !== st.mes ? ' fora' : ''}${dia === diaHoje ? ' hoje' : ''}`,
              'data-dia': dia,
            },
            el('div', { class: 'tf-dia-num', text: String(Number(dia.slice(8))) }),
            dados.cal.entregas
              .filter((e) => diaDe(e.fimEm) === dia)
              .map((e) => el('span', { class: 'tf-entrega', title: e.projeto?.titulo ?? '', text: `Entrega: ${e.nome}` })),
            tarefas
              .filter((t) => diaDoPrazo(t) === dia)
              .map((t) =>
                el('button', {
                  type: 'button',
                  class: `tf-cal-tarefa st st-${t.status}`,
                  text: t.titulo,
                  onclick: () => abrirPainel(t.id),
                }),
              ),
          ),
        ),
      ),
    ];
  }

  function desenharLateral() {
    const abertos = dados.todas.filter(aberta);
    const n = abertos.length;
    const soltas = abertos.filter((t) => !t.projeto).length;
    ui.contaTodas.textContent = n ? String(n) : '';
    ui.contaSoltas.textContent = soltas ? String(soltas) : '';
    const projetos = projetosDaLateral(dados.todas, dados.opcoes, st);
    const itens = [];
    for (const p of projetos) {
      const mostrado = st.tela === 'projeto' && String(p.id) === String(st.projetoId);
      itens.push(
        el(
          'button',
          {
            type: 'button',
            class: `item projeto${mostrado && st.sprintId == null ? ' on' : ''}`,
            'data-projeto': p.id,
            onclick: () => irProjeto(p.id, null),
          },
          el('span', {
            class: 'ic tf-quadradinho',
            style: { background: corDe(p.id) },
            text: (p.titulo || '?').charAt(0).toUpperCase(),
          }),
          el('span', { class: 'rotulo', text: p.titulo }),
          el('span', { class: 'conta', text: p.abertas ? String(p.abertas) : '' }),
        ),
      );
      if (mostrado) {
        for (const s of p.sprints) {
          itens.push(
            el(
              'button',
              {
                type: 'button',
                class: `item sprint${String(s.id) === String(st.sprintId) ? ' on' : ''}`,
                'data-sprint': s.id,
                onclick: () => irProjeto(p.id, s.id),
              },
              el('span', { class: 'rotulo', text: s.nome }),
              el('span', { class: 'conta', text: s.abertas ? String(s.abertas) : '' }),
            ),
          );
        }
      }
    }
    if (!itens.length) itens.push(el('div', { class: 'tf-vazio-lateral dica', text: 'Nenhum projeto com tarefa aberta.' }));
    ui.projetos.replaceChildren(...itens);
  }

  function desenharEquipe(diaHoje) {
    const pessoas = dados.opcoes?.responsaveis ?? [];
    ui.equipe.replaceChildren(
      ...pessoas.map((p) => {
        const r = resumoDaPessoa(p, dados.todas, diaHoje);
        return el(
          'div',
          { class: 'tf-pessoa', 'data-pessoa': p.id },
          el(
            'div',
            { class: 'tf-pessoa-topo' },
            avatar(p),
            el('div', {}, el('strong', { text: p.nome ?? '' }), el('div', { class: 'dica', text: r.texto })),
          ),
          r.tarefas.length
            ? r.tarefas.map((t) =>
                el(
                  'div',
                  { class: 'tf-pessoa-tarefa', 'data-id': t.id },
                  el('span', { class: `tf-marca st-${t.status}`, title: NOME_STATUS[t.status] ?? '' }),
                  el('button', { type: 'button', class: 'tf-titulo', text: t.titulo, onclick: () => abrirPainel(t.id) }),
                  prazo(t, diaHoje),
                ),
              )
            : el('div', { class: 'dica', text: 'Nada aberto.' }),
        );
      }),
    );
  }

  function desenhar(forcarPainel = false) {
    const diaHoje = hoje();
    desenharLateral();
    if (st.tela === 'equipe') {
      desenharEquipe(diaHoje);
    } else {
      desenharCabecalho();
      const desenharVisao = { quadro: desenharQuadro, calendario: desenharCalendario }[st.visao] ?? desenharLista;
      const conteudo = desenharVisao(diaHoje);
      ui.conteudo.replaceChildren(...conteudo);
    }
    if (st.aberta !== null) desenharPainel(forcarPainel);
  }

  // ---- Task panel ----

  function abrirPainel(id) {
    st.aberta = String(id);
    ui.painel.hidden = false;
    ui.fundo.hidden = false;
    desenhar(true);
  }

  function fecharPainel() {
    if (st.aberta === null) return;
    st.aberta = null;
    ui.painel.hidden = true;
    ui.fundo.hidden = true;
    ui.painel.replaceChildren();
    if (dados.carregado) desenhar();
  }

  function desenharPainel(forcar = false) {
    const t = indice.get(st.aberta);
    if (!t) {
      fecharPainel();
      return;
    }
    // A reload must not wipe what the user is typing.
    const foco = document.activeElement;
    if (!forcar && ui.painel.contains(foco) && /^(INPUT|TEXTAREA)$/.test(foco.tagName)) return;
    const diaHoje = hoje();
    const dia = diaDoPrazo(t);
    const ids = (t.responsaveis ?? []).map((r) => String(r.id));
    const min = Number(t.estimativaMin) || 0;

    const titulo = el('input', { type: 'text', class: 'tf-p-titulo', maxLength: 200, value: t.titulo ?? '' });
    titulo.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') titulo.blur();
    });
    titulo.addEventListener('change', () => {
      const novo = titulo.value.trim();
      if (novo.length >= 2 && novo !== t.titulo) mudar(t, { titulo: novo }, 'Título mudado.');
    });

    const horas = el('input', { type: 'number', class: 'tf-p-horas', min: 0, max: 99, step: 1, value: String(Math.floor(min / 60)) });
    const minutos = el('input', { type: 'number', class: 'tf-p-minutos', min: 0, max: 59, step: 5, value: String(min % 60) });
    const salvarEstimativa = () =>
      mudar(t, { horas: horas.value.trim() || '0', minutos: minutos.value.trim() || '0' }, 'Estimativa mudada.');
    horas.addEventListener('change', salvarEstimativa);
    minutos.addEventListener('change', salvarEstimativa);

    const data = el('input', { type: 'date', class: 'tf-p-data', value: dia });
    data.addEventListener('change', () => mudar(t, { prazoEm: data.value }, 'Prazo mudado.'));

    const descricao = el('textarea', {
      class: 'tf-p-descricao',
      rows: 6,
      placeholder: 'O que precisa ser feito, links, detalhes',
      value: t.descricao ?? '',
    });
    descricao.addEventListener('change', () => {
      const novo = descricao.value.trim();
      if (novo !== String(t.descricao ?? '').trim()) mudar(t, { descricao: novo }, 'Descrição salva.');
    });

    const rapido = (texto, valor, mensagem) =>
      el('button', { type: 'button', class: 'btn pequeno', text: texto, onclick: () => mudar(t, { prazoEm: valor }, mensagem) });

    const secao = (nome, ...filhos) =>
      el('div', { class: 'tf-p-secao', 'data-secao': nome }, el('div', { class: 'tf-p-rotulo', text: nome }), ...filhos);

    ui.painel.replaceChildren(
      el(
        'div',
        { class: 'tf-p-topo' },
        el('span', { class: 'dica tf-p-onde', text: onde(t) }),
        el('button', { type: 'button', class: 'btn pequeno tf-p-fechar', text: 'Fechar', onclick: fecharPainel }),
      ),
      titulo,
      el(
        'div',
        { class: 'segmentos tf-p-status' },
        STATUS.map(([chave, nome]) =>
          el('button', {
            type: 'button',
            class: chave === t.status ? 'on' : '',
            'data-status': chave,
            text: nome,
            onclick: () => mudarStatus(t, chave),
          }),
        ),
      ),
      secao(
        'Responsáveis',
        el(
          'div',
          { class: 'tf-p-pessoas' },
          (dados.opcoes?.responsaveis ?? []).map((p) => {
            const marcado = ids.includes(String(p.id));
            return el(
              'button',
              {
                type: 'button',
                class: `chip${marcado ? ' on' : ''}`,
                'data-pessoa': p.id,
                onclick: () => {
                  const novos = marcado ? ids.filter((i) => i !== String(p.id)) : [...ids, String(p.id)];
                  mudar(t, { responsaveisIds: novos.join(',') }, 'Responsáveis atualizados.');
                },
              },
              avatar(p),
              ` ${String(p.nome ?? '').trim().split(/\s+/)[0] ?? ''}`,
            );
          }),
        ),
      ),
      secao(
        'Prazo',
        el('div', { class: 'tf-p-prazo' },
          el('span', { class: 'tf-p-prazo-texto', text: textoPrazo(dia, diaHoje) }),
          rapido('Hoje', diaHoje, 'Prazo mudado.'),
          rapido('Amanhã', somarDias(diaHoje, 1), 'Prazo mudado.'),
          rapido('+1 semana', maisUmaSemana(t, diaHoje), 'Prazo mudado.'),
          rapido('Sem prazo', '', 'Prazo tirado.'),
          data,
        ),
      ),
      secao('Estimativa', el('div', { class: 'tf-p-estimativa' }, horas, ' h ', minutos, ' min')),
      secao('Projeto', el('div', { text: t.projeto?.titulo || 'Sem projeto' })),
      secao('Sprint', el('div', { text: (t.sprint?.nome || '—') + (t.etapa?.nome ? ` · ${t.etapa.nome}` : '') })),
      secao('Descrição', descricao),
      el('button', {
        type: 'button',
        class: 'btn primario largo tf-p-concluir',
        text: t.status === 'feita' ? 'Reabrir' : 'Marcar como feita',
        onclick: () => mudarStatus(t, t.status === 'feita' ? 'a_fazer' : 'feita'),
      }),
    );
  }

  // ---- New task box ----

  function abrirNova(status = 'a_fazer') {
    st.novaStatus = status;
    const p = st.tela === 'projeto' ? projetoAtual() : null;
    const sprint = p?.sprints.find((s) => String(s.id) === String(st.sprintId));
    ui.novaTitulo.placeholder =
      st.tela === 'projeto'
        ? `Nova tarefa em ${sprint?.nome ?? p?.titulo ?? 'Projeto'}`
        : st.tela === 'meudia'
          ? 'Nova tarefa no seu nome, para hoje'
          : 'Nova tarefa no seu nome';
    ui.novaTitulo.value = '';
    ui.novaBox.hidden = false;
    ui.novaTitulo.focus();
  }

  function fecharNova() {
    ui.novaBox.hidden = true;
  }

  ui.novaTitulo.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.stopPropagation();
      fecharNova();
    } else if (e.key === 'Enter') {
      const titulo = ui.novaTitulo.value.trim();
      if (titulo.length < 2) return;
      fecharNova();
      criar(titulo, st.novaStatus);
    }
  });

  // ---- Quick capture ----

  function abrirCaptura() {
    ui.captura.hidden = false;
    ui.capturaErro.hidden = true;
    ui.capturaTitulo.disabled = false;
    ui.capturaTitulo.focus();
  }

  const fecharCaptura = () => {
    ui.captura.hidden = true;
  };

  ui.capturaTitulo.addEventListener('keydown', async (e) => {
    if (e.key !== 'Enter' || ui.capturaTitulo.disabled) return;
    const titulo = ui.capturaTitulo.value.trim();
    const erro = (texto) => {
      ui.capturaErro.textContent = texto;
      ui.capturaErro.hidden = !texto;
    };
    if (titulo.length < 2) {
      erro('Escreva o que precisa ser feito.');
      return;
    }
    erro('');
    ui.capturaTitulo.disabled = true;
    try {
      await pedir('POST', 'tarefa', { titulo });
      ui.capturaTitulo.value = '';
      fecharCaptura();
      o.toast('Anotado. Está em Meu dia, sem prazo.');
      atualizar();
    } catch (falha) {
      erro(falha.message);
    } finally {
      ui.capturaTitulo.disabled = false;
      ui.capturaTitulo.focus();
    }
  });

  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    if (!ui.captura.hidden) fecharCaptura();
    else if (st.aberta !== null) fecharPainel();
  });

  // ---- Controls ----

  ui.fundo.addEventListener('click', fecharPainel);
  ui.nova.addEventListener('click', () => abrirNova('a_fazer'));
  ui.atualizar.addEventListener('click', () => {
    dados.opcoes = null;
    atualizar();
  });
  ui.minhas.addEventListener('click', () => {
    st.soMinhas = !st.soMinhas;
    if (st.visao === 'calendario') dados.cal = null;
    desenhar();
    if (st.visao === 'calendario') atualizar();
  });
  ui.busca.addEventListener('input', () => {
    clearTimeout(buscaTimer);
    buscaTimer = setTimeout(() => {
      st.busca = ui.busca.value;
      if (st.visao === 'calendario') dados.cal = null;
      desenhar();
      if (st.visao === 'calendario') atualizar();
    }, BUSCA_MS);
  });
  ui.abas.addEventListener('click', (e) => {
    const b = e.target.closest('[data-visao]');
    if (!b || b.dataset.visao === st.visao) return;
    st.visao = b.dataset.visao;
    if (st.visao === 'calendario') dados.cal = null;
    desenhar();
    if (st.visao === 'calendario') atualizar();
  });

  function ir(tela, extra = {}) {
    const projetoId = extra.projetoId ?? null;
    const sprintId = extra.sprintId ?? null;
    const mudou = tela !== st.tela || String(projetoId) !== String(st.projetoId) || String(sprintId) !== String(st.sprintId);
    st.tela = tela;
    st.projetoId = projetoId;
    st.sprintId = sprintId;
    fecharPainel();
    fecharNova();
    if (mudou) dados.cal = null;
    desenhar();
    if (mudou || !dados.carregado) return atualizar();
    return Promise.resolve();
  }

  function irProjeto(projetoId, sprintId) {
    ir('projeto', { projetoId, sprintId });
    o.irPara?.('projeto');
  }

  function limpar() {
    dados.opcoes = null;
    dados.todas = [];
    dados.meu = null;
    dados.cal = null;
    dados.carregado = false;
    reindexar();
    fecharPainel();
    o.aoContar?.(0);
    desenharLateral();
  }

  // Other people change tasks too.
  setInterval(atualizar, RECARGA_MS);

  return { ir, atualizar, abrirCaptura, limpar };
}
