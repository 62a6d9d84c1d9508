// The portal's conversation endpoints: the day's recorder, chunk uploads and marks. The family keeps what it
// was sent, so tests can check the chunks that arrived.
import { answer } from './portal.mjs';

const BASE = '/api/pradnel/conversa';
const CHUNK_FIELDS = ['identidade', 'nome', 'inicioEm', 'fimEm', 'falaSeg', 'cortes'];

export function conversa({ souEu = true, quem = 'Ana', config = {} } = {}) {
  const family = {
    // What POST gravador answers; tests may change it between requests.
    gravador: { souEu, quem, config },
    chunks: [],
    marks: [],
    routes: [
      { method: 'POST', path: `${BASE}/gravador`, handle: () => answer.ok(family.gravador) },
      { method: 'DELETE', path: `${BASE}/gravador`, handle: () => answer.ok() },
      {
        method: 'POST',
        path: `${BASE}/pedaco`,
        handle(req) {
          const missing = CHUNK_FIELDS.filter((f) => typeof req.form?.[f] !== 'string');
          if (missing.length || !req.files?.audio?.bytes.length) return answer.status(400, 'Pedaço incompleto.');
          family.chunks.push({ ...req.form, cortes: JSON.parse(req.form.cortes), audio: req.files.audio });
          return answer.ok();
        },
      },
      {
        method: 'POST',
        path: `${BASE}/marcar`,
        handle(req) {
          if (typeof req.json?.em !== 'string') return answer.status(400, 'Falta o instante.');
          family.marks.push(req.json.em);
          return answer.ok();
        },
      },
    ],
  };
  return family;
}
