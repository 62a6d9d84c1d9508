// Conversation recorder of the staff room: one short audio chunk per person at a time, silence paused out and
// remembered as cuts, finished chunks queued in IndexedDB and uploaded to the portal one at a time.
//
//   const conversa = criarConversa({
//     portal(),          // portal base address, without a trailing slash
//     token(),           // portal login token
//     microfone(),       // this person's raw microphone track, or null (never the studio mix)
//     aoMudar(estado),   // every state change: the indicator and the tray tip
//     toast(texto, erro),
//   });
//   conversa.comecar(sala, { id, nome })   // sala: the LiveKit room; resolves once started (or refused)
//   conversa.parar({ largar = true })      // stops; largar also hands the day back to the portal;
//                                          // resolves once the open chunks are in the queue
//   conversa.marcar()                      // marks this instant on the portal
//   conversa.estado()                      // { ligado, souOGravador, quemGrava, pessoas, naFila, ultimoErro }
//   conversa.sincronizarPessoas()          // the meeting calls it on every room event
//   conversa.escoarFila()                  // one upload run (also started by the module itself)
//   conversa.ligado, conversa.gravando     // read only
//
// Every chunk is a whole file made by its own MediaRecorder, so a chunk survives the app closing mid-way; the
// queue lives in the web view's IndexedDB, so chunks survive a restart and leave only when the portal took them.

const FORMATOS = ['audio/webm;codecs=opus', 'audio/ogg;codecs=opus', 'audio/webm'];
const PADRAO = { pedacoMin: 5, nivelDeFala: 0.02, silencioSeg: 3 };
const TICK_MS = 500;
const ENVIO_MS = 15000;
const PARTE_MS = 10000;
const BITS_POR_SEG = 24000;
// The SDK's source name for a microphone publication (Track.Source.Microphone).
const FONTE_MICROFONE = 'microphone';
const SEM_CONEXAO_FILA = 'Sem conexão: os pedaços sobem quando a internet voltar.';

// Staff are "equipe-…" or "assistindo-…", optionally prefixed by "pradnel-"; anyone else is an outsider.
export function ehDaEquipe(identidade) {
  return /^(pradnel-)?(equipe|assistindo)-/.test(String(identidade ?? ''));
}

export function identidadePropria(id) {
  return `pradnel-equipe-${id}`;
}

// The portal may replace any of the recording numbers; anything else in its answer is ignored.
export function mesclarConfig(atual, nova) {
  const out = { ...atual };
  for (const chave of Object.keys(PADRAO)) {
    const v = nova?.[chave];
    if (typeof v === 'number' && Number.isFinite(v)) out[chave] = v;
  }
  return out;
}

// Seconds of audio in the open chunk: paused time is not recorded.
export function segundosGravados(p, agora) {
  return (agora - p.abertoEm) / 1000 - p.pulado - (p.pausado ? (agora - p.pausaEm) / 1000 : 0);
}

export function novoPedaco(agora) {
  return { abertoEm: agora, pulado: 0, cortes: [], pausado: false, pausaEm: 0, quietoDesde: null };
}

// One tick of listening for one chunk: 'retomar', 'pausar' or null for the media recorder.
export function escutar(p, nivel, agora, config) {
  if (nivel >= config.nivelDeFala) {
    p.quietoDesde = null;
    if (!p.pausado) return null;
    const pulado = (agora - p.pausaEm) / 1000;
    // The flag goes first: still set, the same silence would be subtracted twice and the cut land too early.
    p.pausado = false;
    p.pulado += pulado;
    p.cortes.push([Math.round(segundosGravados(p, agora)), Math.round(pulado)]);
    return 'retomar';
  }
  if (p.pausado) return null;
  if (p.quietoDesde === null) p.quietoDesde = agora;
  if (agora - p.quietoDesde < config.silencioSeg * 1000) return null;
  p.pausado = true;
  p.pausaEm = agora;
  return 'pausar';
}

// What the upload loop does with the portal's answer to one chunk.
export function decidirEnvio(status, corpo) {
  if (status >= 200 && status < 300 && corpo?.ok !== false) return 'apagar';
  if (status === 422) return 'outraMaquina';
  if (status === 400 || status === 413) return 'descartar';
  return 'erro';
}

export function formatoDeGravacao(suporta = (t) => MediaRecorder.isTypeSupported(t)) {
  return FORMATOS.find(suporta) ?? '';
}

function erroDoPortal(status, corpo) {
  return typeof corpo?.erro === 'string' && corpo.erro ? corpo.erro : `O portal respondeu ${status}.`;
}

async function lerCorpo(resposta) {
  try {
    const corpo = await resposta.json();
    return corpo && typeof corpo === 'object' ? corpo : {};
  } catch {
    return {};
  }
}

// The upload queue: IndexedDB "conversa", store "pedacos", keys generated so records come back oldest first.
function criarFila() {
  let aberta = null;
  const abrir = () => {
    aberta ??= new Promise((ok, falha) => {
      const req = indexedDB.open('conversa', 1);
      req.onupgradeneeded = () => req.result.createObjectStore('pedacos', { keyPath: 'id', autoIncrement: true });
      req.onsuccess = () => ok(req.result);
      req.onerror = () => falha(new Error('IndexedDB não abriu'));
      req.onblocked = () => falha(new Error('IndexedDB não abriu'));
    });
    aberta.catch(() => (aberta = null));
    return aberta;
  };
  const transacao = async (modo, faz) => {
    const db = await abrir();
    return new Promise((ok, falha) => {
      let resultado;
      try {
        const tx = db.transaction('pedacos', modo);
        const req = faz(tx.objectStore('pedacos'));
        if (req) req.onsuccess = () => (resultado = req.result);
        tx.oncomplete = () => ok(resultado);
        tx.onerror = tx.onabort = () => falha(new Error('IndexedDB falhou'));
      } catch {
        falha(new Error('IndexedDB falhou'));
      }
    });
  };
  return {
    adicionar: (registro) => transacao('readwrite', (s) => s.add(registro)),
    contar: () => transacao('readonly', (s) => s.count()),
    // One record only: the whole queue may hold a day's audio.
    maisAntigo: async () => (await transacao('readonly', (s) => s.openCursor()))?.value ?? null,
    apagar: (id) => transacao('readwrite', (s) => s.delete(id)),
    esvaziar: () => transacao('readwrite', (s) => s.clear()),
  };
}

export function criarConversa(o) {
  let config = { ...PADRAO };
  const fila = criarFila();
  let sala = null;
  let eu = null;
  let ligado = false;
  let souOGravador = false;
  let quemGrava = '';
  const gravadores = new Map();
  let tick = null;
  let envio = null;
  let enviando = false;
  let naFila = 0;
  let ultimoErro = '';
  let contexto = null;

  const endereco = (caminho) => `${String(o.portal()).replace(/\/$/, '')}/api/pradnel/conversa/${caminho}`;
  const autorizacao = () => ({ Authorization: `Bearer ${o.token() ?? ''}` });

  async function pedir(metodo, caminho, corpo) {
    const init = { method: metodo, headers: autorizacao() };
    if (corpo !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(corpo);
    }
    let resposta;
    try {
      resposta = await fetch(endereco(caminho), init);
    } catch {
      throw new Error('Sem conexão com o portal da Vandrel.');
    }
    const json = await lerCorpo(resposta);
    if (!resposta.ok || json.ok === false) throw new Error(erroDoPortal(resposta.status, json));
    return json;
  }

  function estado() {
    const agora = Date.now();
    return {
      ligado,
      souOGravador,
      quemGrava,
      pessoas: [...gravadores.values()].map((g) => ({
        identidade: g.identidade,
        nome: g.nome,
        falaSeg: Math.round(g.falaSeg + (g.pedaco ? Math.max(0, segundosGravados(g.pedaco, agora)) : 0)),
        pedacos: g.pedacos,
        falando: !g.pedaco?.pausado,
      })),
      naFila,
      ultimoErro,
    };
  }

  const informar = () => o.aoMudar?.(estado());

  function audio() {
    contexto ??= new AudioContext({ sampleRate: 48000, latencyHint: 'playback' });
    return contexto;
  }

  function abrirPedaco(g) {
    const p = novoPedaco(Date.now());
    p.inicioEm = new Date(p.abertoEm).toISOString();
    p.partes = [];
    const tipo = formatoDeGravacao();
    const mr = new MediaRecorder(new MediaStream([g.track]), {
      ...(tipo ? { mimeType: tipo } : {}),
      audioBitsPerSecond: BITS_POR_SEG,
    });
    mr.ondataavailable = (e) => {
      if (e.data && e.data.size > 0) p.partes.push(e.data);
    };
    p.parou = new Promise((ok) => mr.addEventListener('stop', ok, { once: true }));
    p.mr = mr;
    mr.start(PARTE_MS);
    g.pedaco = p;
  }

  // Detaches the open chunk from its recorder and turns it into a queue record (null for nothing worth keeping).
  async function fecharPedaco(g, p) {
    const agora = Date.now();
    const falaSeg = Math.max(0, segundosGravados(p, agora));
    const { cortes, inicioEm, mr } = p;
    if (g.pedaco === p) g.pedaco = null;
    try {
      if (mr.state !== 'inactive') mr.stop();
    } catch {
      // already stopped with its track
    }
    await Promise.race([p.parou, new Promise((ok) => setTimeout(ok, 3000))]);
    const arquivo = new Blob(p.partes, { type: mr.mimeType || 'audio/webm' });
    if (arquivo.size === 0 || falaSeg < 1) return null;
    g.pedacos += 1;
    g.falaSeg += falaSeg;
    return {
      identidade: g.identidade,
      nome: g.nome,
      inicioEm,
      fimEm: new Date().toISOString(),
      falaSeg: Math.round(falaSeg),
      cortes: JSON.stringify(cortes),
      blob: arquivo,
    };
  }

  async function enfileirar(registro) {
    if (!registro) return;
    try {
      await fila.adicionar(registro);
      naFila += 1;
    } catch (e) {
      ultimoErro = e.message;
    }
    informar();
    escoarFila();
  }

  async function fecharNaFila(g) {
    if (g.pedaco) await enfileirar(await fecharPedaco(g, g.pedaco));
  }

  function desligarCadeia(g) {
    for (const no of [g.fonte, g.analisador, g.silencio]) {
      try {
        no.disconnect();
      } catch {
        // the context may already be closed
      }
    }
  }

  function retirar(g) {
    gravadores.delete(g.identidade);
    desligarCadeia(g);
    return fecharNaFila(g);
  }

  function criarGravador(identidade, nome, track) {
    const ctx = audio();
    const fonte = ctx.createMediaStreamSource(new MediaStream([track]));
    const analisador = ctx.createAnalyser();
    analisador.fftSize = 1024;
    const silencio = ctx.createGain();
    silencio.gain.value = 0;
    // The analyser only runs when the chain reaches the output; the zero gain keeps it silent.
    fonte.connect(analisador).connect(silencio).connect(ctx.destination);
    const g = {
      identidade,
      nome,
      track,
      fonte,
      analisador,
      silencio,
      amostras: new Float32Array(analisador.fftSize),
      falaSeg: 0,
      pedacos: 0,
      pedaco: null,
    };
    gravadores.set(identidade, g);
    abrirPedaco(g);
  }

  function faixasAgora() {
    const faixas = new Map();
    const mic = o.microfone?.();
    if (mic && eu && mic.readyState === 'live') faixas.set(identidadePropria(eu.id), { nome: eu.nome, track: mic });
    for (const p of sala?.remoteParticipants?.values?.() ?? []) {
      const track = p.getTrackPublication?.(FONTE_MICROFONE)?.track?.mediaStreamTrack;
      if (track && track.readyState === 'live') faixas.set(p.identity, { nome: p.name || 'Convidado', track });
    }
    return faixas;
  }

  function sincronizarPessoas() {
    if (!ligado || !souOGravador) return;
    const fora = [...(sala?.remoteParticipants?.values?.() ?? [])].find((p) => !ehDaEquipe(p.identity));
    if (fora) {
      parar({ largar: true });
      o.toast?.(`A gravação parou: ${fora.name || 'alguém de fora'} entrou na sala.`, true);
      return;
    }
    const faixas = faixasAgora();
    const ctx = audio();
    if (ctx.state === 'suspended') ctx.resume().catch(() => {});
    for (const g of [...gravadores.values()]) {
      if (faixas.get(g.identidade)?.track !== g.track) retirar(g);
    }
    for (const [identidade, f] of faixas) {
      if (!gravadores.has(identidade)) criarGravador(identidade, f.nome, f.track);
    }
    informar();
  }

  function nivel(g) {
    g.analisador.getFloatTimeDomainData(g.amostras);
    let pico = 0;
    for (const v of g.amostras) pico = Math.max(pico, Math.abs(v));
    return pico;
  }

  function aoTick() {
    // A stopped track (another microphone chosen) would otherwise record nothing until someone came or went.
    if ([...gravadores.values()].some((g) => g.track.readyState === 'ended')) {
      sincronizarPessoas();
      return;
    }
    let mudou = false;
    for (const g of gravadores.values()) {
      const p = g.pedaco;
      if (!p) continue;
      const antes = p.pausado;
      const acao = escutar(p, nivel(g), Date.now(), config);
      try {
        if (acao === 'pausar' && p.mr.state === 'recording') p.mr.pause();
        if (acao === 'retomar' && p.mr.state === 'paused') p.mr.resume();
      } catch {
        // a recorder that stopped with its track is closed on the next tick
      }
      mudou ||= antes !== p.pausado;
    }
    const agora = Date.now();
    for (const g of gravadores.values()) {
      const p = g.pedaco;
      if (p && agora - p.abertoEm >= config.pedacoMin * 60000) {
        abrirPedaco(g);
        fecharPedaco(g, p).then(enfileirar);
        mudou = true;
      }
    }
    if (mudou) informar();
  }

  async function escoarFila() {
    if (enviando || !o.token()) return;
    enviando = true;
    try {
      for (;;) {
        const registro = await fila.maisAntigo();
        if (!registro) break;
        const form = new FormData();
        form.append('identidade', registro.identidade);
        form.append('nome', registro.nome);
        form.append('inicioEm', registro.inicioEm);
        form.append('fimEm', registro.fimEm);
        form.append('falaSeg', String(registro.falaSeg));
        form.append('cortes', registro.cortes);
        form.append('audio', registro.blob, `${registro.identidade}.webm`);
        let resposta;
        try {
          resposta = await fetch(endereco('pedaco'), { method: 'POST', headers: autorizacao(), body: form });
        } catch {
          ultimoErro = SEM_CONEXAO_FILA;
          break;
        }
        const corpo = await lerCorpo(resposta);
        const decisao = decidirEnvio(resposta.status, corpo);
        if (decisao === 'apagar' || decisao === 'descartar') {
          await fila.apagar(registro.id);
          naFila = Math.max(0, naFila - 1);
          if (decisao === 'apagar') ultimoErro = '';
          informar();
          continue;
        }
        if (decisao === 'outraMaquina') {
          ultimoErro = typeof corpo.erro === 'string' && corpo.erro ? corpo.erro : 'Outra máquina está gravando hoje.';
          await fila.esvaziar();
          naFila = 0;
          parar({ largar: false });
          o.toast?.(ultimoErro, true);
          break;
        }
        ultimoErro = erroDoPortal(resposta.status, corpo);
        break;
      }
    } catch (e) {
      ultimoErro = e?.message || String(e);
    } finally {
      enviando = false;
      informar();
    }
  }

  async function comecar(room, pessoa) {
    sala = room;
    eu = pessoa;
    let resposta;
    try {
      resposta = await pedir('POST', 'gravador');
    } catch (e) {
      ultimoErro = e.message;
      o.toast?.(`Não consegui começar a gravar: ${e.message}`, true);
      informar();
      return;
    }
    config = mesclarConfig(config, resposta.config);
    souOGravador = resposta.souEu === true;
    quemGrava = souOGravador ? '' : String(resposta.quem ?? '');
    ligado = true;
    try {
      naFila = await fila.contar();
    } catch (e) {
      ultimoErro = e.message;
    }
    informar();
    if (!souOGravador) {
      o.toast?.(`A conversa de hoje está sendo gravada na máquina de ${quemGrava || 'outra pessoa'}.`);
      informar();
      return;
    }
    sincronizarPessoas();
    clearInterval(tick);
    clearInterval(envio);
    tick = setInterval(aoTick, TICK_MS);
    envio = setInterval(escoarFila, ENVIO_MS);
    informar();
  }

  function parar({ largar = true } = {}) {
    clearInterval(tick);
    clearInterval(envio);
    tick = envio = null;
    const todos = [...gravadores.values()];
    const fechados = todos.map(retirar);
    const eraGravador = souOGravador;
    ligado = false;
    souOGravador = false;
    informar();
    if (largar && eraGravador) pedir('DELETE', 'gravador').catch(() => {});
    escoarFila();
    return Promise.all(fechados).then(() => {});
  }

  async function marcar() {
    try {
      await pedir('POST', 'marcar', { em: new Date().toISOString() });
      o.toast?.('Marcado. A sugestão do fim do dia olha esse trecho com mais cuidado.');
    } catch (e) {
      o.toast?.(`Não consegui marcar: ${e.message}`, true);
    }
  }

  return {
    comecar,
    parar,
    marcar,
    estado,
    sincronizarPessoas,
    escoarFila,
    get ligado() {
      return ligado;
    },
    get gravando() {
      return ligado && souOGravador;
    },
  };
}
