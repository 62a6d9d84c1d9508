// The update prompt: decides when the studio looks for a new version (20 s after start, then every 4 hours,
// or on "Procurar atualizações") and when it may install one (only on a click, never while the studio is
// busy), and shows the result in the side bar's button and in the update section of "Conta". Checking,
// downloading, verifying and installing are the host's.
//
//   const at = iniciarAtualizacao({ api: window.velko, ocupado: () => 'Pare a gravação' | '', toast });
//   at.procurar(true);   // a manual check; at.instalar() as the buttons do

export const PRIMEIRA_BUSCA_MS = 20_000;
export const INTERVALO_BUSCA_MS = 14_400_000;

const TEXTO_MAIS_NOVA = 'Você está na versão mais nova.';
const TEXTO_BAIXANDO = 'Baixando a atualização…';

// The label's percent while downloading: null when the server announced no size (the label stays as it is).
export function percentual(baixado, total) {
  if (!total) return null;
  return Math.min(100, Math.round((Number(baixado) / Number(total)) * 100));
}

// The state text for a status object that was not a portable copy's.
export function textoDoEstado(r) {
  if (!r?.nova) return TEXTO_MAIS_NOVA;
  return 'Versão ' + r.nova + ' disponível' + (r.notas ? ': ' + r.notas : '') + '.';
}

function mensagem(e) {
  return e?.message || String(e);
}

export function iniciarAtualizacao(o) {
  const api = o?.api;
  if (!api?.atualizacao) return null;
  const $ = (id) => document.getElementById(id);
  const el = {
    botao: $('atBotao'),
    botaoTxt: $('atBotaoTxt'),
    versao: $('atVersao'),
    estado: $('atEstado'),
    instalar: $('atInstalar'),
    procurar: $('atProcurar'),
  };
  const toast = (texto, erro) => o.toast?.(texto, erro);
  let achada = null;
  let instalando = false;

  function mostrarPortatil(pagina) {
    const endereco = document.createElement('b');
    endereco.textContent = String(pagina ?? '').replace(/^https:\/\//, '');
    el.estado.replaceChildren(
      'Esta é a versão portátil: ela não se atualiza sozinha. Instale a versão que se atualiza em ',
      endereco,
      '.',
    );
    el.procurar.hidden = true;
  }

  function mostrar(r, manual) {
    el.versao.textContent = r?.versao ?? '';
    if (r?.instalado === false) {
      mostrarPortatil(r.pagina);
      return;
    }
    achada = r?.nova ? r : null;
    el.botao.hidden = !achada;
    el.botaoTxt.textContent = achada ? 'Atualizar para ' + achada.nova : '';
    el.estado.textContent = textoDoEstado(r);
    el.instalar.hidden = !achada;
    if (manual && !achada) toast(TEXTO_MAIS_NOVA, false);
  }

  async function procurar(manual = false) {
    if (instalando) return;
    el.procurar.disabled = true;
    try {
      mostrar(await api.atualizacao.procurar(), manual);
    } catch (e) {
      el.estado.textContent = mensagem(e);
      if (manual) toast(mensagem(e), true);
    } finally {
      el.procurar.disabled = false;
    }
  }

  async function instalar() {
    if (!achada || instalando) return;
    const motivo = o.ocupado?.() || '';
    if (motivo) {
      toast(motivo + ' antes de atualizar.', true);
      return;
    }
    instalando = true;
    el.botaoTxt.textContent = TEXTO_BAIXANDO;
    el.estado.textContent = TEXTO_BAIXANDO + ' O Pradnel fecha e abre de novo sozinho.';
    el.instalar.disabled = true;
    el.botao.disabled = true;
    try {
      // On success the host ends the program before this returns.
      await api.atualizacao.instalar();
    } catch (e) {
      instalando = false;
      el.instalar.disabled = false;
      el.botao.disabled = false;
      toast(mensagem(e), true);
      // The host forgot the update when the attempt began: look for it again at once.
      procurar(false);
    }
  }

  api.atualizacao.onProgresso?.((p) => {
    const pct = percentual(p?.baixado, p?.total);
    if (pct !== null) el.botaoTxt.textContent = 'Baixando ' + pct + '%';
  });
  el.botao.addEventListener('click', instalar);
  el.instalar.addEventListener('click', instalar);
  el.procurar.addEventListener('click', () => procurar(true));

  try {
    Promise.resolve(window.__CASCA__?.version?.())
      .then((v) => {
        if (typeof v === 'string' && !el.versao.textContent) el.versao.textContent = v;
      })
      .catch(() => {});
  } catch {
    // A bridge without the version: the first check writes it.
  }

  setTimeout(() => procurar(false), PRIMEIRA_BUSCA_MS);
  setInterval(() => procurar(false), INTERVALO_BUSCA_MS);

  return { procurar, instalar };
}
