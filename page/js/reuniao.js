// The meeting: the portal account, the rooms it may enter, and one LiveKit room in which the studio's picture
// is this person's camera and the studio's mix its microphone. Also the participants panel, the stage (who is
// shown big), the guest view and the start of the staff room's conversation recording.
//
//   const reuniao = iniciarReuniao({ api, conversa, settings(), setSettings(s), video(), audio(), nomeDaConta(nome),
//     modoReuniao(on), minimizada(), aoMudarSala(), aoMudarConta(logado), toast(texto, erro) });
//   reuniao.gravarConversa(); reuniao.redesenhar(); reuniao.ativa; reuniao.falandoNaSala
//
// The SDK is loaded on the first entry into a room: the account and the room list work without it.

const SDK = '../vendor/livekit-client.esm.mjs';
const PORTAL_PADRAO = 'https://portal.vandrel.com.br';
const SALA_DA_EQUIPE = 'sala-da-equipe';
const ATUALIZAR_MS = 20000;
// A portal that takes the connection and never answers must not leave a button disabled for good.
const PEDIDO_MS = 10000;
const SAIR_MS = 3000;
const VIDEO_MAX_BPS = 3_000_000;
const VIDEO_MAX_FPS = 30;

export const SEM_CONEXAO = 'Sem conexão com o portal da Vandrel.';
export const ILEGIVEL = 'O portal mandou uma resposta que não deu para ler.';
const FALTA_LOGIN = 'O portal não devolveu o login.';
const FALTA_SALA = 'O portal não devolveu o endereço da sala.';

// ---- Decisions (no DOM) ----

export function enderecoDoPortal(url) {
  return String(url || PORTAL_PADRAO).replace(/\/$/, '');
}

export function erroDoPortal(status, corpo) {
  return typeof corpo?.erro === 'string' && corpo.erro ? corpo.erro : `O portal respondeu ${status}.`;
}

const texto = (v) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '');
const lista = (v) => (Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []);

// The people who show (not the ones watching), or "vazia".
export function pessoasDaSala(pessoas) {
  const nomes = lista(pessoas)
    .filter((p) => p.assistindo !== true)
    .map((p) => texto(p.nome))
    .filter(Boolean);
  return nomes.length ? nomes.join(', ') : 'vazia';
}

const FORMATO_INICIO = new Intl.DateTimeFormat('pt-BR', {
  timeZone: 'America/Sao_Paulo',
  weekday: 'short',
  day: '2-digit',
  month: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
});

export function horaDeInicio(iso) {
  const d = new Date(texto(iso));
  return Number.isNaN(d.getTime()) ? texto(iso) : FORMATO_INICIO.format(d);
}

// The select's groups for a room list as the portal sent it; entries carry code, text, kind and client link.
export function gruposDeSalas(dados) {
  const grupos = [];
  const equipe = dados?.equipe && typeof dados.equipe === 'object' ? dados.equipe : null;
  const sala = (s, tipo, rotulo) => ({ codigo: texto(s.codigo), texto: rotulo, tipo, link: texto(s.link) });
  if (equipe) {
    const nome = texto(equipe.nome) || 'Sala da equipe';
    const s = sala(equipe, 'equipe', `${nome} · ${pessoasDaSala(equipe.pessoas)}`);
    grupos.push({ rotulo: 'Sempre aberta', salas: [{ ...s, codigo: s.codigo || SALA_DA_EQUIPE, link: '' }] });
  }
  const abertas = lista(dados?.abertas)
    .filter((s) => texto(s.codigo))
    .map((s) => sala(s, 'aberta', `${texto(s.nome)} · ${pessoasDaSala(s.pessoas)}`));
  if (abertas.length) grupos.push({ rotulo: 'Abertas agora', salas: abertas });
  const breve = lista(dados?.emBreve)
    .filter((s) => texto(s.codigo))
    .map((s) => sala(s, 'breve', `${horaDeInicio(s.inicio)} · ${texto(s.nome)}`));
  if (breve.length) grupos.push({ rotulo: 'Abrem em breve (a equipe já entra)', salas: breve });
  return grupos;
}

// A participant's picture: the shared screen before the camera, each only when present and not muted.
export function videoDe(p, fonte) {
  for (const s of [fonte.ScreenShare, fonte.Camera]) {
    const pub = p.getTrackPublication?.(s);
    if (pub?.track && !pub.isMuted) return pub.track;
  }
  return null;
}

export function compartilhaTela(p, fonte) {
  const pub = p.getTrackPublication?.(fonte.ScreenShare);
  return Boolean(pub?.track && !pub.isMuted);
}

// Who is shown big. `pessoas`: the remote participants in arrival order as { identity, tela, video };
// `falantes`: identities of the remote active speakers, loudest first. Returns the main person ('eu' or an
// identity), the pin (a pin on someone who left is dropped) and the last speaker.
export function escolherPrincipal({ fixado, pessoas, falantes, ultimo }) {
  if (fixado === 'eu') return { quem: 'eu', fixado, ultimo };
  const presente = (id) => pessoas.some((p) => p.identity === id);
  if (fixado && presente(fixado)) return { quem: fixado, fixado, ultimo };
  const tela = pessoas.find((p) => p.tela);
  if (tela) return { quem: tela.identity, fixado: null, ultimo };
  const alto = falantes.find(presente);
  const ultimoAgora = alto ?? ultimo;
  if (ultimoAgora && presente(ultimoAgora)) return { quem: ultimoAgora, fixado: null, ultimo: ultimoAgora };
  const quem = (pessoas.find((p) => p.video) ?? pessoas[0])?.identity ?? 'eu';
  return { quem, fixado: null, ultimo: ultimoAgora };
}

export function nomeDe(p) {
  return texto(p?.name) || 'Convidado';
}

export function textoDoPalco({ eu, assistindo, outros, nome, mudo, fixado }) {
  if (eu) {
    if (assistindo) return 'Ninguém mais na sala ainda';
    // With others present the own scene is on the stage only when pinned.
    if (outros) return 'Você: a sua cena, como todos veem · fixado';
    return 'Você: a sua cena. Quem entrar aparece aqui no grande';
  }
  return `${nome}${mudo ? ' (mudo)' : ''}${fixado ? ' · fixado' : ''}`;
}

export const inicial = (nome) => (texto(nome).trim().charAt(0) || '?').toUpperCase();

// ---- The module ----

export function iniciarReuniao(o) {
  const byId = (id) => document.getElementById(id);
  const el = Object.fromEntries(
    [
      'mtLogin', 'mtEmail', 'mtSenha', 'mtEntrarConta', 'mtErroLogin', 'mtConta', 'mtNome', 'mtSair', 'mtEquipe',
      'mtAtualizar', 'mtLista', 'mtSalasAoVivo', 'mtBtn', 'mtAssistir', 'mtCopiar', 'mtStatus', 'mtControles',
      'mtMic', 'pillMeet', 'mtVer', 'mtEu', 'mtEuSlot', 'mtVazio', 'mtPessoas', 'mtDicaFixar', 'rnVelko',
      'rnVelkoVideo', 'rnVelkoSem', 'rnVelkoInicial', 'rnVelkoNome', 'rnSoltar', 'rnMinimizar', 'miniSlot',
      'miniVideo', 'miniSem', 'miniInicial', 'miniNome', 'mtVisao', 'mtVisaoMinha', 'mtVisaoFechar',
      'mtVisaoVelko', 'mtVisaoNome', 'mtVisaoQuadros', 'out',
    ].map((id) => [id, byId(id)]),
  );

  let lk = null;
  let dados = { equipe: null, abertas: [], emBreve: [] };
  let salasPorCodigo = new Map();
  let modoAtual = 'entrar';
  let sala = null;
  let entrando = false;
  let rotulo = '';
  let enviadas = [];
  let timer = null;
  const quadros = new Map();
  let fixado = null;
  let ultimoQueFalou = null;
  const ligados = { palco: null, mini: null };
  let visao = null;

  const portal = () => o.settings()?.portal ?? {};
  const token = () => texto(portal().token);
  // The SDK's source names, also before it is loaded.
  const FONTES = { Camera: 'camera', Microphone: 'microphone', ScreenShare: 'screen_share' };
  const fonte = () => lk?.Track?.Source ?? FONTES;

  // ---- Portal requests ----

  // `resposta`: the answer is used, so an unreadable one is a failure rather than an empty answer.
  async function pedir(metodo, caminho, corpo, { resposta = true } = {}) {
    const tk = token();
    const headers = {};
    if (tk) headers.Authorization = `Bearer ${tk}`;
    const init = { method: metodo, headers, signal: AbortSignal.timeout(PEDIDO_MS) };
    if (corpo !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(corpo);
    }
    let r;
    let bruto;
    try {
      r = await fetch(`${enderecoDoPortal(portal().url)}/api/pradnel/${caminho}`, init);
      bruto = await r.text();
    } catch {
      throw new Error(SEM_CONEXAO);
    }
    let json = null;
    try {
      json = JSON.parse(bruto);
    } catch {
      json = null;
    }
    const legivel = json !== null && typeof json === 'object' && !Array.isArray(json);
    const corpoLido = legivel ? json : {};
    if (r.status === 401 && tk) await esquecerConta();
    if (!r.ok || corpoLido.ok === false) throw new Error(erroDoPortal(r.status, corpoLido));
    if (resposta && !legivel) throw new Error(ILEGIVEL);
    return corpoLido;
  }

  // ---- Account ----

  async function guardarConta(conta) {
    o.setSettings(await o.api.settings.set({ portal: conta }));
  }

  async function esquecerConta() {
    try {
      await guardarConta({ token: '', nome: '', id: '' });
    } catch (e) {
      o.toast(`Não consegui guardar a saída da conta: ${e?.message ?? e}`, true);
    }
    mostrarConta();
  }

  function erroLogin(msg) {
    el.mtErroLogin.textContent = msg;
    el.mtErroLogin.hidden = !msg;
  }

  function mostrarConta() {
    const logado = Boolean(token());
    const nome = texto(portal().nome);
    el.mtLogin.hidden = logado;
    el.mtConta.hidden = !logado;
    el.mtNome.textContent = nome;
    clearInterval(timer);
    timer = null;
    if (logado) {
      o.nomeDaConta?.(nome);
      timer = setInterval(() => {
        if (!sala && !entrando) carregarSalas().catch(() => {});
      }, ATUALIZAR_MS);
    } else {
      dados = { equipe: null, abertas: [], emBreve: [] };
      desenharLista();
    }
    o.aoMudarConta?.(logado);
  }

  async function entrarNaConta() {
    const email = el.mtEmail.value.trim();
    const senha = el.mtSenha.value;
    if (!email || !senha) {
      erroLogin('Informe e-mail e senha da Vandrel.');
      return;
    }
    erroLogin('');
    el.mtEntrarConta.disabled = true;
    try {
      const r = await pedir('POST', 'sessao', { email, senha });
      if (!texto(r.token)) throw new Error(FALTA_LOGIN);
      await guardarConta({ token: texto(r.token), nome: texto(r.nome), id: texto(r.id) });
      el.mtSenha.value = '';
      mostrarConta();
    } catch (e) {
      erroLogin(e.message);
      return;
    } finally {
      el.mtEntrarConta.disabled = false;
    }
    // The form is gone once logged in: a list that does not come is told by a toast.
    await carregarSalas().catch((e) => o.toast(e.message, true));
  }

  async function sairDaConta() {
    if (sala) await sairDaSala();
    await pedir('DELETE', 'sessao', undefined, { resposta: false }).catch(() => {});
    await esquecerConta();
  }

  // ---- Room list ----

  async function carregarSalas() {
    const r = await pedir('GET', 'salas');
    // The account may have left while the list was on its way.
    if (!token()) return;
    dados = r;
    desenharLista();
  }

  function desenharLista() {
    const antes = el.mtLista.value;
    const grupos = gruposDeSalas(dados);
    salasPorCodigo = new Map();
    const nos = grupos.map((g) => {
      const og = document.createElement('optgroup');
      og.label = g.rotulo;
      for (const s of g.salas) {
        og.append(new Option(s.texto, s.codigo));
        salasPorCodigo.set(s.codigo, s);
      }
      return og;
    });
    el.mtLista.replaceChildren(...nos);
    if (salasPorCodigo.has(antes)) el.mtLista.value = antes;
    el.mtSalasAoVivo.hidden = dados?.aoVivoDisponivel !== false;
    atualizarCopiar();
  }

  function atualizarCopiar() {
    const s = salasPorCodigo.get(el.mtLista.value);
    el.mtCopiar.disabled = !s || s.tipo === 'equipe' || !s.link;
  }

  async function copiarLink() {
    const s = salasPorCodigo.get(el.mtLista.value);
    if (!s || s.tipo === 'equipe' || !s.link) return;
    await navigator.clipboard?.writeText(s.link).catch(() => {});
    o.toast(`Link do cliente copiado: ${s.link}`);
  }

  // ---- Entering and leaving ----

  const codigoDaEquipe = () => texto(dados?.equipe?.codigo) || SALA_DA_EQUIPE;
  const botoesDeEntrar = () => [el.mtBtn, el.mtAssistir, el.mtEquipe];

  async function entrar(modo, codigo) {
    if (!codigo || sala || entrando) return;
    entrando = true;
    for (const b of botoesDeEntrar()) b.disabled = true;
    el.mtStatus.textContent = modo === 'assistir' ? 'Abrindo para assistir…' : 'Entrando…';
    let nova = null;
    try {
      const r = await pedir('POST', 'salas/entrar', { codigo, modo });
      const url = texto(r.entrada?.url);
      const chave = texto(r.entrada?.chave);
      if (!url || !chave) throw new Error(FALTA_SALA);
      const titulo = texto(r.titulo) || salasPorCodigo.get(codigo)?.texto || codigo;
      const etiqueta = modo === 'assistir' ? `Assistindo (ninguém te vê): ${titulo}` : `Na sala: ${titulo}`;
      lk ??= await import(SDK);
      // Adaptive stream off: the panel's tiles are small and must never pause.
      nova = new lk.Room({ adaptiveStream: false, dynacast: true });
      ouvir(nova);
      try {
        await nova.connect(url, chave);
      } catch (e) {
        // The SDK's message may quote the address it tried, never the room's key.
        throw new Error(String(e?.message ?? e).split(chave).join('…'));
      }
      sala = nova;
      modoAtual = modo;
      rotulo = etiqueta;
      await Promise.resolve(sala.startAudio?.()).catch(() => {});
      if (modo === 'entrar') await publicar();
      if (sala !== nova) throw new Error('A reunião desconectou.');
      mostrarNaSala(codigo, titulo);
      if (modo === 'entrar' && (codigo === SALA_DA_EQUIPE || codigo === codigoDaEquipe())) gravarConversa();
    } catch (e) {
      if (nova && nova !== sala) Promise.resolve(nova.disconnect?.(false)).catch(() => {});
      if (sala) await sairDaSala();
      el.mtStatus.textContent = '';
      o.toast(`Não consegui entrar na reunião: ${e?.message ?? e}`, true);
    } finally {
      entrando = false;
      for (const b of botoesDeEntrar()) b.disabled = false;
    }
  }

  function ouvir(room) {
    const E = lk.RoomEvent;
    const daqui = (fn) => (...a) => {
      if (room === sala) fn(...a);
    };
    room.on(E.Disconnected, daqui(() => encerrar('A reunião desconectou.')));
    for (const ev of [E.ParticipantConnected, E.ParticipantDisconnected, E.TrackSubscribed, E.TrackUnsubscribed,
      E.TrackMuted, E.TrackUnmuted, E.ActiveSpeakersChanged]) {
      room.on(ev, daqui(() => desenharPessoas()));
    }
    room.on(E.Reconnecting, daqui(() => (el.mtStatus.textContent = 'Reconectando…')));
    room.on(E.Reconnected, daqui(() => (el.mtStatus.textContent = rotulo)));
  }

  // The published tracks are copies: stopping them never touches the recording or the virtual camera.
  async function publicar() {
    o.modoReuniao?.(true);
    const video = o.video();
    const mix = o.audio?.();
    const audio = mix ? mix.clone() : null;
    enviadas = [video, audio].filter(Boolean);
    if (video) {
      video.contentHint = 'detail';
      await sala.localParticipant.publishTrack(video, {
        source: fonte().Camera,
        name: 'pradnel',
        simulcast: true,
        videoEncoding: { maxBitrate: VIDEO_MAX_BPS, maxFramerate: VIDEO_MAX_FPS },
      });
    }
    if (audio) {
      await sala.localParticipant.publishTrack(audio, {
        source: fonte().Microphone,
        name: 'pradnel-audio',
        dtx: true,
        red: true,
      });
      aplicarMic();
    }
  }

  function aplicarMic() {
    const t = sala?.localParticipant?.getTrackPublication?.(fonte().Microphone)?.track;
    if (!t) return;
    Promise.resolve(el.mtMic.checked ? t.unmute() : t.mute()).catch(() => {});
  }

  function mostrarNaSala(codigo, titulo) {
    const assistindo = modoAtual === 'assistir';
    el.mtBtn.classList.add('on');
    el.mtBtn.textContent = assistindo ? 'Parar de assistir' : 'Sair da sala';
    if (!salasPorCodigo.has(codigo)) {
      el.mtLista.append(new Option(titulo, codigo));
      salasPorCodigo.set(codigo, { codigo, texto: titulo, tipo: 'equipe', link: '' });
    }
    el.mtLista.value = codigo;
    el.mtLista.disabled = true;
    el.mtAssistir.hidden = true;
    el.mtEquipe.hidden = true;
    el.mtControles.hidden = assistindo;
    el.pillMeet.hidden = false;
    el.pillMeet.lastElementChild.textContent = assistindo ? 'ASSISTINDO' : 'NA REUNIÃO';
    el.mtStatus.textContent = rotulo;
    desenharPessoas();
    o.aoMudarSala?.();
  }

  async function sairDaSala() {
    const r = sala;
    // Forgotten first: its own disconnect event must not end the meeting a second time.
    sala = null;
    if (r) await desligar(r);
    encerrar('');
  }

  function desligar(room) {
    const feito = Promise.resolve(room.disconnect?.(false)).catch(() => {});
    return Promise.race([feito, new Promise((ok) => setTimeout(ok, SAIR_MS))]);
  }

  function encerrar(mensagem) {
    if (o.conversa?.ligado) Promise.resolve(o.conversa.parar?.()).catch(() => {});
    if (sala) {
      const r = sala;
      sala = null;
      desligar(r);
    }
    for (const t of enviadas) t.stop();
    enviadas = [];
    if (modoAtual === 'entrar') o.modoReuniao?.(false);
    modoAtual = 'entrar';
    rotulo = '';
    el.mtBtn.classList.remove('on');
    el.mtBtn.textContent = 'Entrar na sala';
    el.mtLista.disabled = false;
    el.mtAssistir.hidden = false;
    el.mtEquipe.hidden = false;
    el.mtControles.hidden = true;
    el.pillMeet.hidden = true;
    // A stale tile kept in the map would come back invisible on the next entry.
    for (const q of quadros.values()) soltarQuadro(q);
    quadros.clear();
    el.mtPessoas.replaceChildren();
    desenharVisao();
    redesenhar();
    el.mtStatus.textContent = mensagem;
    if (mensagem) o.toast(mensagem, true);
    o.aoMudarSala?.();
  }

  function gravarConversa() {
    if (!sala) {
      o.toast('Entre na Sala da equipe para gravar a conversa.', true);
      return;
    }
    const id = texto(portal().id);
    if (!id) {
      o.toast('Entre de novo na conta: falta a sua identidade para separar quem falou.', true);
      return;
    }
    Promise.resolve(o.conversa?.comecar?.(sala, { id, nome: texto(portal().nome) || 'Vandrel' })).catch((e) =>
      o.toast(e?.message ?? String(e), true),
    );
  }

  // ---- Participants ----

  const remotos = () => (sala ? [...sala.remoteParticipants.values()] : []);

  // Attaches `track` to `elemento` in place of what `antes` was; returns what is attached now.
  function trocar(elemento, antes, track) {
    if (antes === track) return track;
    antes?.detach?.(elemento);
    if (track) {
      track.attach(elemento);
      elemento.play?.().catch(() => {});
    }
    if (elemento.tagName === 'VIDEO') elemento.hidden = !track;
    return track;
  }

  // Sound plays through the panel's audio elements only.
  function videoMudo() {
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.playsInline = true;
    return video;
  }

  function criarQuadro(p) {
    const div = document.createElement('div');
    div.className = 'mt-pessoa';
    div.title = 'Clique para fixar no velko (só para você)';
    const video = videoMudo();
    const audio = document.createElement('audio');
    audio.autoplay = true;
    const nome = document.createElement('div');
    nome.className = 'nome';
    const badge = document.createElement('span');
    badge.className = 'fixado';
    badge.textContent = 'Fixado';
    div.append(video, audio, nome, badge);
    div.addEventListener('click', () => fixar(p.identity));
    el.mtPessoas.append(div);
    return { div, video, audio, nome, trackVideo: null, trackAudio: null };
  }

  function soltarQuadro(q) {
    q.trackVideo?.detach?.(q.video);
    q.trackAudio?.detach?.(q.audio);
    q.div.remove();
  }

  function fixar(id) {
    fixado = fixado === id ? null : id;
    desenharPessoas();
  }

  function desenharPessoas() {
    const presentes = remotos();
    const ids = new Set(presentes.map((p) => p.identity));
    for (const [id, q] of quadros) {
      if (!ids.has(id)) {
        soltarQuadro(q);
        quadros.delete(id);
      }
    }
    for (const p of presentes) {
      let q = quadros.get(p.identity);
      if (!q) {
        q = criarQuadro(p);
        quadros.set(p.identity, q);
      }
      const v = videoDe(p, fonte());
      q.trackVideo = trocar(q.video, q.trackVideo, v);
      q.trackAudio = trocar(q.audio, q.trackAudio, p.getTrackPublication?.(fonte().Microphone)?.track ?? null);
      q.div.classList.toggle('falando', Boolean(p.isSpeaking));
      q.div.classList.toggle('sem-video', !v);
      q.div.classList.toggle('fixo', fixado === p.identity);
      q.nome.textContent = `${nomeDe(p)}${p.isMicrophoneEnabled ? '' : ' (mudo)'}`;
    }
    el.mtVazio.hidden = !sala || presentes.length > 0;
    desenharVisao();
    redesenhar();
    if (sala) o.conversa?.sincronizarPessoas?.();
  }

  // ---- The stage ----

  function colocarCena(destino) {
    if (el.out.parentElement !== destino || destino.firstElementChild !== el.out) destino.prepend(el.out);
  }

  function redesenhar() {
    const mini = Boolean(sala) && Boolean(o.minimizada?.());
    if (!sala) {
      fixado = null;
      ultimoQueFalou = null;
      colocarCena(el.rnVelko);
      ligados.palco = trocar(el.rnVelkoVideo, ligados.palco, null);
      ligados.mini = trocar(el.miniVideo, ligados.mini, null);
      for (const e of [el.rnVelkoNome, el.rnSoltar, el.rnMinimizar, el.rnVelkoSem, el.miniSem]) e.hidden = true;
      el.miniNome.textContent = '';
      el.rnVelko.classList.remove('falando');
      el.mtEu.classList.remove('falando', 'fixo', 'no-velko');
      el.mtEu.hidden = false;
      el.mtDicaFixar.hidden = true;
      return;
    }
    const presentes = remotos();
    const f = fonte();
    const falantes = (sala.activeSpeakers ?? [])
      .map((p) => p.identity)
      .filter((id) => id !== sala.localParticipant?.identity);
    const escolha = escolherPrincipal({
      fixado,
      pessoas: presentes.map((p) => ({
        identity: p.identity,
        tela: compartilhaTela(p, f),
        video: Boolean(videoDe(p, f)),
      })),
      falantes,
      ultimo: ultimoQueFalou,
    });
    fixado = escolha.fixado;
    ultimoQueFalou = escolha.ultimo;
    const eu = escolha.quem === 'eu';
    const p = eu ? null : presentes.find((x) => x.identity === escolha.quem);
    const video = p ? videoDe(p, f) : null;
    const assistindo = modoAtual === 'assistir';

    colocarCena(eu ? (mini ? el.miniSlot : el.rnVelko) : el.mtEuSlot);
    ligados.palco = trocar(el.rnVelkoVideo, ligados.palco, video);
    ligados.mini = trocar(el.miniVideo, ligados.mini, mini ? video : null);
    const letra = inicial(nomeDe(p));
    el.rnVelkoSem.hidden = eu || Boolean(video);
    el.rnVelkoInicial.textContent = letra;
    el.miniSem.hidden = eu || Boolean(video) || !mini;
    el.miniInicial.textContent = letra;
    el.rnVelkoNome.hidden = false;
    el.rnVelkoNome.textContent = textoDoPalco({
      eu,
      assistindo,
      outros: presentes.length > 0,
      nome: nomeDe(p),
      mudo: p ? !p.isMicrophoneEnabled : false,
      fixado: Boolean(fixado),
    });
    el.miniNome.textContent = eu ? 'Você' : nomeDe(p);
    el.rnSoltar.hidden = !fixado;
    el.rnMinimizar.hidden = false;
    el.rnVelko.classList.toggle('falando', Boolean(p?.isSpeaking));
    el.mtEu.hidden = assistindo;
    el.mtEu.classList.toggle('falando', Boolean(sala.localParticipant?.isSpeaking));
    el.mtEu.classList.toggle('fixo', fixado === 'eu');
    el.mtEu.classList.toggle('no-velko', eu && !mini);
    for (const [id, q] of quadros) q.div.classList.toggle('no-velko', id === escolha.quem);
    el.mtDicaFixar.hidden = presentes.length === 0;
  }

  // ---- Guest view ----

  function abrirVisao() {
    if (visao) return;
    const track = o.video();
    const minha = videoMudo();
    if (track) minha.srcObject = new MediaStream([track]);
    const outro = videoMudo();
    outro.hidden = true;
    el.mtVisaoVelko.replaceChildren(minha, outro);
    visao = { track, minha, outro, foco: null, alvo: null, quadros: new Map() };
    el.mtVisao.hidden = false;
    minha.play().catch(() => {});
    desenharVisao();
  }

  function fecharVisao() {
    if (!visao) return;
    for (const q of visao.quadros.values()) q.track?.detach?.(q.video);
    visao.alvo?.detach?.(visao.outro);
    visao.track?.stop();
    visao.minha.srcObject = null;
    el.mtVisaoVelko.replaceChildren();
    el.mtVisaoQuadros.replaceChildren();
    visao = null;
    el.mtVisao.hidden = true;
  }

  function focar(id) {
    if (!visao) return;
    visao.foco = visao.foco === id ? null : id;
    desenharVisao();
  }

  function desenharVisao() {
    if (!visao) return;
    const presentes = remotos();
    const f = fonte();
    const ids = new Set(presentes.map((p) => p.identity));
    for (const [id, q] of visao.quadros) {
      if (!ids.has(id)) {
        q.track?.detach?.(q.video);
        q.div.remove();
        visao.quadros.delete(id);
      }
    }
    if (visao.foco && !ids.has(visao.foco)) visao.foco = null;
    for (const p of presentes) {
      let q = visao.quadros.get(p.identity);
      if (!q) {
        const div = document.createElement('div');
        div.className = 'mt-pessoa';
        const video = videoMudo();
        const nome = document.createElement('div');
        nome.className = 'nome';
        div.append(video, nome);
        div.addEventListener('click', () => focar(p.identity));
        el.mtVisaoQuadros.append(div);
        q = { div, video, nome, track: null };
        visao.quadros.set(p.identity, q);
      }
      const v = videoDe(p, f);
      q.track = trocar(q.video, q.track, v);
      q.nome.textContent = nomeDe(p);
      q.div.classList.toggle('falando', Boolean(p.isSpeaking));
      q.div.classList.toggle('sem-video', !v);
      q.div.classList.toggle('fixo', fixado === p.identity);
      q.div.classList.toggle('foco', visao.foco === p.identity);
    }
    const p = visao.foco ? presentes.find((x) => x.identity === visao.foco) : null;
    const v = p ? videoDe(p, f) : null;
    visao.alvo = trocar(visao.outro, visao.alvo, v);
    visao.minha.hidden = Boolean(p);
    el.mtVisaoMinha.hidden = !p;
    el.mtVisaoNome.textContent = !p
      ? 'Você: a sua cena, como todos veem'
      : `${nomeDe(p)}${v ? '' : ' (sem vídeo)'} · só você vê assim`;
  }

  // ---- Controls ----

  el.mtLogin.addEventListener('submit', (e) => {
    e.preventDefault();
    entrarNaConta();
  });
  el.mtSair.addEventListener('click', () => sairDaConta());
  el.mtLista.addEventListener('change', atualizarCopiar);
  el.mtCopiar.addEventListener('click', copiarLink);
  el.mtAtualizar.addEventListener('click', () => carregarSalas().catch((e) => o.toast(e.message, true)));
  el.mtBtn.addEventListener('click', () => (sala ? sairDaSala() : entrar('entrar', el.mtLista.value)));
  el.mtAssistir.addEventListener('click', () => entrar('assistir', el.mtLista.value));
  el.mtEquipe.addEventListener('click', () => entrar('entrar', codigoDaEquipe()));
  el.mtMic.addEventListener('change', aplicarMic);
  el.mtEu.addEventListener('click', () => {
    if (sala) fixar('eu');
  });
  el.rnSoltar.addEventListener('click', () => {
    fixado = null;
    desenharPessoas();
  });
  el.mtVer.addEventListener('click', abrirVisao);
  el.mtVisaoFechar.addEventListener('click', fecharVisao);
  el.mtVisaoMinha.addEventListener('click', () => focar(visao?.foco));
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && visao) fecharVisao();
  });
  // The open chunk tries to reach the upload queue; at most it is lost. Queued chunks stay in the database.
  addEventListener('pagehide', () => {
    if (o.conversa?.ligado) Promise.resolve(o.conversa.parar?.()).catch(() => {});
    if (sala) Promise.resolve(sala.disconnect?.(false)).catch(() => {});
  });

  el.mtControles.hidden = true;
  mostrarConta();
  redesenhar();
  if (token()) carregarSalas().catch((e) => o.toast(e.message, true));

  return {
    gravarConversa,
    redesenhar,
    get ativa() {
      return Boolean(sala);
    },
    get falandoNaSala() {
      return Boolean(sala) && modoAtual === 'entrar';
    },
  };
}
