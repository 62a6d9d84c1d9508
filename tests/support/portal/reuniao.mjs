// The portal's meeting endpoints: login and logout, the room list, and entering a room, which answers the
// media server's address and a fresh room key per entry. Tests change `salas` and read `entradas`.
import { randomBytes } from 'node:crypto';
import { answer } from './portal.mjs';

const BASE = '/api/pradnel';
export const MEDIA_URL = 'wss://vandrel-prova.livekit.cloud';

export function reuniao({ token, email = 'ana@vandrel.com.br', senha = 'segredo', nome = 'Ana Souza', id = '42' }) {
  const family = {
    conta: { email, senha, nome, id },
    // What GET salas answers; tests may replace it between requests.
    salas: {
      equipe: { codigo: 'sala-da-equipe', nome: 'Sala da equipe', pessoas: [] },
      abertas: [],
      emBreve: [],
      aoVivoDisponivel: true,
    },
    // Each entry handed out: { codigo, modo, chave }.
    entradas: [],
    routes: [
      {
        method: 'POST',
        path: `${BASE}/sessao`,
        open: true,
        handle(req) {
          const { email: e, senha: s } = req.json ?? {};
          if (e !== family.conta.email || s !== family.conta.senha) {
            return answer.status(401, 'E-mail ou senha não conferem.');
          }
          return answer.ok({ token, nome: family.conta.nome, id: family.conta.id });
        },
      },
      { method: 'DELETE', path: `${BASE}/sessao`, handle: () => answer.ok() },
      { method: 'GET', path: `${BASE}/salas`, handle: () => answer.json(family.salas) },
      {
        method: 'POST',
        path: `${BASE}/salas/entrar`,
        handle(req) {
          const { codigo, modo } = req.json ?? {};
          if (typeof codigo !== 'string' || !['entrar', 'assistir'].includes(modo)) {
            return answer.status(400, 'Pedido de entrada incompleto.');
          }
          const sala = [family.salas.equipe, ...family.salas.abertas, ...family.salas.emBreve].find(
            (s) => s?.codigo === codigo,
          );
          if (!sala) return answer.status(404, 'Essa sala não existe mais.');
          const chave = `chave-${randomBytes(12).toString('hex')}`;
          family.entradas.push({ codigo, modo, chave });
          return answer.ok({ titulo: sala.nome, entrada: { url: MEDIA_URL, chave } });
        },
      },
    ],
  };
  return family;
}
