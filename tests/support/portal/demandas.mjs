// The portal's task endpoints over a small task store the tests fill. The store answers like the portal: the
// Meu dia lists and the calendar come from what the test put in, and every change is applied to the store, so
// that the page's reload after an action shows its effect.
import { answer } from './portal.mjs';

const BASE = '/api/pradnel/demandas';

export function demandas({ opcoes = { projetos: [], responsaveis: [] }, tarefas = [], meuDia = {}, entregas = [] } = {}) {
  const family = {
    opcoes,
    tarefas,
    // Lists of task ids per Meu dia list (atrasadas, hoje, semana, semPrazo, feitasHoje).
    meuDia,
    entregas,
    nextId: 1000,
    find(id) {
      return family.tarefas.find((t) => String(t.id) === String(id));
    },
    routes: [],
  };
  const pick = (ids) => (ids ?? []).map((id) => family.find(id)).filter(Boolean);
  const task = (req) => family.find(req.params.id);
  const change = (req, apply) => {
    const t = task(req);
    if (!t) return answer.status(404, 'Tarefa não encontrada.');
    apply(t, req.json ?? {});
    return answer.ok();
  };
  const dueDay = (t) => (t.prazoEm ? new Date(Date.parse(t.prazoEm) - 3 * 3600000).toISOString().slice(0, 10) : '');

  family.routes = [
    { method: 'GET', path: `${BASE}/opcoes`, handle: () => answer.ok(family.opcoes) },
    {
      method: 'GET',
      path: `${BASE}/meu-dia`,
      handle: () =>
        answer.ok(Object.fromEntries(['atrasadas', 'hoje', 'semana', 'semPrazo', 'feitasHoje'].map((k) => [k, pick(family.meuDia[k])]))),
    },
    { method: 'GET', path: `${BASE}/quadro`, handle: () => answer.ok({ tarefas: family.tarefas }) },
    {
      method: 'GET',
      path: `${BASE}/calendario`,
      handle(req) {
        const { de, ate, projeto, sprint, q } = req.query;
        if (!de || !ate) return answer.status(400, 'Faltam as datas.');
        const matching = family.tarefas.filter(
          (t) =>
            (!projeto || (projeto === 'sem' ? !t.projeto : String(t.projeto?.id) === projeto)) &&
            (!sprint || String(t.sprint?.id) === sprint) &&
            (!q || t.titulo.toLowerCase().includes(q.toLowerCase())),
        );
        return answer.ok({
          tarefas: matching.filter((t) => dueDay(t) >= de && dueDay(t) <= ate),
          entregas: family.entregas,
          semPrazo: matching.filter((t) => !t.prazoEm).length,
        });
      },
    },
    {
      method: 'POST',
      path: `${BASE}/tarefa`,
      handle(req) {
        const b = req.json ?? {};
        if (typeof b.titulo !== 'string' || b.titulo.trim().length < 2) return answer.status(400, 'Título curto demais.');
        const id = String(family.nextId++);
        family.tarefas.push({
          id,
          titulo: b.titulo,
          status: 'a_fazer',
          prazoEm: b.prazoEm ? `${b.prazoEm}T15:00:00.000Z` : null,
          estimativaMin: null,
          responsaveis: [],
          projeto: b.projetoId ? { id: b.projetoId, titulo: family.opcoes.projetos.find((p) => String(p.id) === String(b.projetoId))?.titulo } : null,
          sprint: null,
          descricao: '',
        });
        return answer.ok({ id });
      },
    },
    {
      method: 'PATCH',
      path: `${BASE}/tarefa/:id`,
      handle: (req) =>
        change(req, (t, b) => {
          if ('titulo' in b) t.titulo = b.titulo;
          if ('prazoEm' in b) t.prazoEm = b.prazoEm ? `${b.prazoEm}T15:00:00.000Z` : null;
          if ('horas' in b || 'minutos' in b) t.estimativaMin = Number(b.horas) * 60 + Number(b.minutos);
          if ('descricao' in b) t.descricao = b.descricao;
          if ('responsaveisIds' in b) {
            const ids = b.responsaveisIds ? b.responsaveisIds.split(',') : [];
            t.responsaveis = family.opcoes.responsaveis.filter((p) => ids.includes(String(p.id)));
          }
        }),
    },
    { method: 'POST', path: `${BASE}/tarefa/:id/mover`, handle: (req) => change(req, (t, b) => (t.status = b.status)) },
    { method: 'POST', path: `${BASE}/tarefa/:id/concluir`, handle: (req) => change(req, (t) => (t.status = 'feita')) },
    // Reopening puts the task back in progress.
    { method: 'POST', path: `${BASE}/tarefa/:id/reabrir`, handle: (req) => change(req, (t) => (t.status = 'fazendo')) },
  ];
  return family;
}
