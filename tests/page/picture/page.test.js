// The studio page opened in Chromium at 1440x900 over the static page server: structure,
// element ids, texts, theme, font, the behaviour-carrying layout rules and the projector page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startPageServer, REPO } from '../support/page-server.js';
import { launchBrowser } from '../support/browser.js';

const OUT = process.env.SCREENSHOT_DIR || path.join(REPO, 'build', 'screenshots');
let server;
let browser;
let page;
const ownErrors = [];

before(async () => {
  server = await startPageServer();
  browser = await launchBrowser({ width: 1440, height: 900 });
  page = browser.page;
  // Only the page's own markup and styles count; scripts written elsewhere may still be missing.
  const own = (url) => /\/(index\.html|styles\.css)?$/.test(new URL(url || server.url).pathname) || /\/(index\.html|styles\.css)$/.test(url || '');
  page.on('console', (m) => {
    if (m.type() === 'error' && own(m.location().url)) ownErrors.push(`${m.location().url}: ${m.text()}`);
  });
  // Uncaught errors of the page's scripts belong to their own suites.
  page.on('pageerror', (e) => {
    if (!/\/js\/|\/vendor\//.test(e.stack || '')) ownErrors.push(String(e));
  });
  // What the markup and styles load themselves (styles, font, brand images) must arrive;
  // scripts and what they fetch are checked by their own suites.
  const scripts = (url) => /\/(js|vendor)\//.test(new URL(url).pathname) || /favicon/.test(url);
  page.on('requestfailed', (r) => {
    if (!scripts(r.url())) ownErrors.push(`falhou ${r.url()}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !scripts(r.url())) ownErrors.push(`${r.status()} ${r.url()}`);
  });
  // The markup and styles are checked as served, before any page script fills or moves them.
  await page.route('**/js/**', (route) => route.abort());
  await page.goto(`${server.url}/index.html`, { waitUntil: 'load' });
  await page.evaluate(() => document.fonts.ready);
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const IDS = `contaNome seloAtrasadas pontoSala contaTodas listaProjetos contaSoltas atBotao atBotaoTxt
telaEntrar telaTarefas telaEquipe telaReuniao telaAjustes tfFundoPainel tfPainel mini mtVisao dmCaptura
picker pickerClose pickerGrid phoneDlg phoneClose phoneQr phoneUrl phoneStatus toast
tfMigalha tfTitulo tfBusca tfMinhas tfAtualizar tfNova tfAbas tfNovaBox tfNovaTitulo tfErro tfConteudo equipeGrade
rnTitulo cvBloco cvPonto cvEstado cvPausar cvMarcar cvFila cvErro cvPessoas pillRec recTime pillLive liveRate
pillVcam pillMeet rnVelko out rnVelkoVideo rnVelkoSem rnVelkoInicial rnVelkoNome rnSoltar rnMudo rnMinimizar
camSelect phoneBtn micSelect micMeter pickScreen screenThumb screenName stopScreen rnCenaAntes rnAjustar rnCenas scenes
mtStatus mtLogin mtEmail mtSenha mtEntrarConta mtErroLogin mtConta mtEquipe mtAtualizar mtLista mtSalasAoVivo mtBtn
mtAssistir mtCopiar rnGravarSozinho mtVer mtEu mtEuSlot mtEuNivel mtVazio mtPessoas mtDicaFixar lastFile mtControles mtMic
rnMic rnMicNivel rnMicTxt rnCam rnTela rnCena btnRec btnPause rnMais rnSair rnMaisMenu btnVcam vcamHint btnLive
btnProjector rnVer rnCopiar rnAjustar2 ajAbas ajLogado mtNome mtSair ajFora atVersao atEstado atInstalar atProcurar
avNav avPrevia miniTela miniVideo miniSlot miniSem miniInicial miniNome miniMic miniMicNivel miniMicTxt miniVoltar miniSair
mtVisaoMinha mtVisaoFechar mtVisaoVelko mtVisaoNome mtVisaoQuadros dmTitulo dmCapturaErro
camMirror camRotate camZoom looks micVol micNoise sysAudio sysMeter sysVol idName idRole idTitle idMarca idAccent
bgOverride zoomOn zoomLevel highlightOn trTypes trDur trDurLabel outRes outFps recBitrate recFolder rtmpServer rtmpKey
liveBitrate vcamRes hideCapture fmtInfo stats`.split(/\s+/);

test('document head: language, title, style sheet, security policy; module scripts close the body', async () => {
  const r = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    charset: document.characterSet,
    csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content,
    sheet: document.querySelector('link[rel=stylesheet]')?.getAttribute('href'),
    scripts: [...document.body.querySelectorAll(':scope > script')].map((s) => [s.type, s.getAttribute('src')]),
    lastTwo: [...document.body.children].slice(-2).map((e) => e.tagName),
  }));
  assert.deepEqual([r.lang, r.title, r.charset, r.sheet], ['pt-BR', 'Vandrel Pradnel', 'UTF-8', 'styles.css']);
  assert.deepEqual(r.scripts, [['module', 'js/bridge-vorlen.js'], ['module', 'js/app.js']]);
  assert.deepEqual(r.lastTwo, ['SCRIPT', 'SCRIPT']);
  const dir = Object.fromEntries(r.csp.split(';').map((d) => d.trim().split(/\s+/)).map(([k, ...v]) => [k, v]));
  assert.deepEqual(dir['default-src'], ["'self'"]);
  assert.deepEqual(dir['script-src'], ["'self'"]);
  assert.deepEqual(dir['style-src'], ["'self'", "'unsafe-inline'"]);
  assert.deepEqual(dir['img-src'], ["'self'", 'data:', 'blob:']);
  assert.deepEqual(dir['media-src'], ["'self'", 'blob:', 'mediastream:']);
  assert.deepEqual(dir['worker-src'], ["'self'", 'blob:']);
  assert.deepEqual(dir['font-src'], ["'self'"]);
  assert.ok(dir['connect-src'][0] === "'self'" && dir['connect-src'].some((s) => s.startsWith('https://')) && dir['connect-src'].some((s) => s.startsWith('wss://')));
  assert.ok(dir['connect-src'].every((s) => !s.startsWith('http:') && !s.startsWith('ws:')), 'no plain web addresses');
  assert.ok(dir['connect-src'].every((s) => !/^ipc:|\/\/ipc\./.test(s)), 'no IPC scheme or address this host never uses');
});

test('every element id the scripts rely on exists exactly once', async () => {
  const missing = await page.evaluate((ids) => ids.filter((id) => document.querySelectorAll(`#${id}`).length !== 1), IDS);
  assert.deepEqual(missing, []);
  const dup = await page.evaluate(() => {
    const seen = new Map();
    for (const e of document.querySelectorAll('[id]')) seen.set(e.id, (seen.get(e.id) || 0) + 1);
    return [...seen].filter(([, n]) => n > 1);
  });
  assert.deepEqual(dup, []);
});

test('regions in document order and the side bar items with their targets', async () => {
  const r = await page.evaluate(() => ({
    app: getComputedStyle(document.querySelector('.app')).flexDirection,
    appKids: [...document.querySelector('.app').children].map((e) => `${e.tagName.toLowerCase()}.${e.className}`),
    screens: [...document.querySelectorAll('main.principal > section.tela')].map((s) => s.id),
    order: ['tfFundoPainel', 'tfPainel', 'mini', 'mtVisao', 'dmCaptura', 'picker', 'phoneDlg', 'toast']
      .map((id) => document.getElementById(id))
      .every((e, i, a) => i === 0 || (a[i - 1].compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING)),
    dialogs: ['picker', 'phoneDlg'].map((id) => document.getElementById(id).tagName),
    targets: [...document.querySelectorAll('.lateral [data-ir]')].map((e) => [e.dataset.ir, e.textContent.replace(/\s+/g, ' ').trim()]),
    symbol: document.querySelector('.lateral img').getAttribute('src'),
    symbolLoaded: document.querySelector('.lateral img').naturalWidth > 0,
    conta: document.getElementById('contaNome').textContent,
    atHidden: document.getElementById('atBotao').hidden,
  }));
  assert.equal(r.app, 'row');
  assert.deepEqual(r.appKids, ['aside.lateral', 'main.principal']);
  assert.deepEqual(r.screens, ['telaEntrar', 'telaTarefas', 'telaEquipe', 'telaReuniao', 'telaAjustes']);
  assert.ok(r.order);
  assert.deepEqual(r.dialogs, ['DIALOG', 'DIALOG']);
  assert.deepEqual(r.targets, [
    ['meudia', '☀Meu dia'], ['reuniao', '◉Reunião e gravação'], ['todas', '☰Todas as tarefas'],
    ['equipe', '◎Equipe'], ['soltas', 'Tarefas soltas'], ['ajustes', '⚙Ajustes'],
  ]);
  assert.equal(r.symbol, 'marca/simbolo-principal.svg');
  assert.ok(r.symbolLoaded, 'brand symbol loads');
  assert.equal(r.conta, 'Sem conta conectada');
  assert.ok(r.atHidden);
});

test('system texts and initial attributes of the controls', async () => {
  const r = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const text = (id) => $(id).textContent.replace(/\s+/g, ' ').trim();
    const opts = (id) => [...$(id).options].map((o) => [o.value, o.textContent]);
    const range = (id) => [$(id).min, $(id).max, $(id).step, $(id).value].map(Number);
    return {
      texts: Object.fromEntries(['tfTitulo', 'tfMinhas', 'tfAtualizar', 'tfNova', 'cvEstado', 'recTime', 'rnTitulo', 'screenName',
        'stopScreen', 'rnCenaAntes', 'rnAjustar', 'mtEntrarConta', 'mtEquipe', 'mtBtn', 'mtAssistir', 'mtCopiar', 'rnGravarSozinho',
        'mtVer', 'btnRec', 'rnMais', 'btnLive', 'btnProjector', 'rnAjustar2', 'trDurLabel', 'stats', 'phoneStatus', 'phoneBtn',
        'recFolder', 'pickerGrid', 'rnSoltar', 'rnMinimizar', 'miniVoltar', 'miniSair', 'atInstalar', 'atProcurar', 'atEstado',
        'cvMarcar', 'mtNome', 'mtSair'].map((id) => [id, text(id)])),
      controlsShown: document.getElementById('mtControles').getClientRects().length > 0,
      pills: ['pillLive', 'pillVcam', 'pillMeet'].map(text),
      vcam: text('btnVcam'),
      tabs: [...$('tfAbas').children].map((b) => [b.dataset.visao, b.textContent, b.classList.contains('on')]),
      aj: [...$('ajAbas').children].map((b) => [b.dataset.aba, b.textContent]),
      sec: [...$('avNav').children].map((b) => [b.dataset.sec, b.textContent]),
      kinds: [...document.querySelectorAll('#picker [data-kind]')].map((b) => [b.dataset.kind, b.textContent]),
      placeholders: ['tfBusca', 'mtEmail', 'mtSenha', 'idName', 'idRole', 'idTitle', 'rtmpKey'].map((id) => $(id).placeholder),
      dm: [$('dmTitulo').maxLength, $('dmTitulo').placeholder.startsWith('Ex.: refazer o banner da home'), $('tfNovaTitulo').maxLength],
      firstOptions: [opts('camSelect')[0], opts('micSelect')[0], opts('bgOverride')[0]],
      rotate: opts('camRotate'), res: opts('outRes'), fps: opts('outFps'), vres: opts('vcamRes'),
      ranges: { camZoom: range('camZoom'), micVol: range('micVol'), sysVol: range('sysVol'), zoomLevel: range('zoomLevel'), trDur: range('trDur') },
      numbers: [['recBitrate'], ['liveBitrate']].map(([id]) => [$(id).type, +$(id).min, +$(id).max, +$(id).step]),
      checks: ['camMirror', 'micNoise', 'sysAudio', 'idMarca', 'zoomOn', 'highlightOn', 'hideCapture', 'mtMic'].map((id) => [$(id).type, $(id).checked]),
      accent: [$('idAccent').type, $('idAccent').value],
      copiarDisabled: $('mtCopiar').disabled,
      pauseHidden: $('btnPause').hidden,
      canvas: [$('out').width, $('out').height],
      labels: [...document.querySelectorAll('label')].map((l) => l.textContent.replace(/\s+/g, ' ').trim()),
      phoneSteps: [...document.querySelectorAll('#phoneDlg ol li')].map((li) => li.textContent),
      shortcuts: [...document.querySelectorAll('.atalhos li')].map((li) => [li.firstElementChild.textContent, li.querySelector('kbd').textContent]),
      body: document.body.textContent.replace(/\s+/g, ' '),
      fase: $('telaReuniao').dataset.fase,
      reuniaoClass: $('telaReuniao').classList.contains('reuniao'),
    };
  });
  assert.deepEqual(r.texts, {
    tfTitulo: 'Meu dia', tfMinhas: 'Só as minhas', tfAtualizar: 'Atualizar', tfNova: 'Nova tarefa', cvEstado: 'Parada',
    recTime: '00:00', rnTitulo: 'Sala da equipe', screenName: 'Escolher tela ou janela…', stopScreen: 'Parar de mostrar a tela',
    rnCenaAntes: 'Escolher cena ▾', rnAjustar: 'Ajustar câmera, microfone e sua imagem →',
    mtEntrarConta: 'Entrar com a conta da Vandrel', mtEquipe: 'Entrar na Sala da equipe', mtBtn: 'Entrar na sala',
    mtAssistir: 'Assistir sem aparecer', mtCopiar: 'Copiar link do cliente', rnGravarSozinho: 'Começar a gravar',
    mtVer: 'Ver como eles veem', btnRec: 'Gravar', rnMais: 'Mais ▴', btnLive: 'Transmitir',
    btnProjector: 'Abrir projetor (compartilhar janela)', rnAjustar2: 'Ajustar câmera e microfone', trDurLabel: '550 ms',
    stats: '—', phoneStatus: 'aguardando o celular', phoneBtn: 'Usar o celular como câmera (Wi-Fi)',
    recFolder: 'Pasta das gravações…', pickerGrid: '', rnSoltar: 'Soltar', rnMinimizar: 'Minimizar',
    miniVoltar: 'Abrir a reunião', miniSair: 'Sair', atInstalar: 'Atualizar agora', atProcurar: 'Procurar atualizações',
    atEstado: 'O Pradnel procura versão nova sozinho a cada 4 horas.', cvMarcar: 'Marcar isso Ctrl Alt A', mtNome: '', mtSair: 'sair',
  });
  assert.equal(r.controlsShown, false, 'the holder of borrowed controls is never shown');
  assert.deepEqual(r.pills, ['AO VIVO', 'CÂMERA VIRTUAL', 'NA REUNIÃO']);
  assert.equal(r.vcam, 'Câmera virtual Ctrl Alt V');
  assert.deepEqual(r.tabs, [['lista', 'Lista', true], ['quadro', 'Quadro', false], ['calendario', 'Calendário', false]]);
  assert.deepEqual(r.aj, [['conta', 'Conta'], ['av', 'Áudio e vídeo'], ['atalhos', 'Atalhos']]);
  assert.deepEqual(r.sec, [['camera', 'Câmera'], ['som', 'Microfone e som'], ['imagem', 'Sua imagem'], ['gravar', 'Gravar e transmitir']]);
  assert.deepEqual(r.kinds, [['screen', 'Telas'], ['window', 'Janelas']]);
  assert.deepEqual(r.placeholders, ['Buscar tarefa', 'E-mail da Vandrel', 'Senha', 'Seu nome', 'Cargo ou @usuario', 'Título do vídeo', 'Fica criptografada no Windows']);
  assert.deepEqual(r.dm, [200, true, 200]);
  assert.deepEqual(r.firstOptions, [['', 'Sem câmera'], ['', 'Sem microfone'], ['', 'Do layout']]);
  assert.deepEqual(r.rotate, [['0', '0°'], ['90', '90°'], ['180', '180°'], ['270', '270°']]);
  assert.deepEqual(r.res, [['1920x1080', '1080p'], ['1280x720', '720p (mais leve)']]);
  assert.deepEqual(r.fps, [['30', '30'], ['60', '60']]);
  assert.deepEqual(r.vres, [['1280x720', '720p'], ['1920x1080', '1080p']]);
  assert.deepEqual(r.ranges, { camZoom: [1, 2.5, 0.05, 1], micVol: [0, 2, 0.01, 1], sysVol: [0, 2, 0.01, 1], zoomLevel: [1.3, 3, 0.1, 2], trDur: [150, 1500, 50, 550] });
  assert.deepEqual(r.numbers, [['number', 1000, 50000, 500], ['number', 500, 20000, 250]]);
  assert.deepEqual(r.checks, [['checkbox', true], ['checkbox', true], ['checkbox', false], ['checkbox', true], ['checkbox', false], ['checkbox', false], ['checkbox', true], ['checkbox', true]]);
  assert.deepEqual(r.accent, ['color', '#155dfc']);
  assert.ok(r.copiarDisabled && r.pauseHidden);
  assert.deepEqual(r.canvas, [1920, 1080]);
  for (const l of ['Espelhar', 'Girar', 'Enquadrar', 'Volume', 'Tirar o ruído de fundo', 'Levar junto o som do computador',
    'Volume do computador', 'Seu nome na tarja', 'Cargo ou @usuario', 'Título do vídeo', 'Nome e logo da Vandrel na imagem',
    'Cor', 'Fundo', 'Zoom que segue o mouse Ctrl Alt Z', 'Aproximação', 'Destacar o cursor Ctrl Alt H', 'Duração',
    'Qualidade', 'Quadros/s', 'Gravação (kbps)', 'Servidor', 'Chave de transmissão', 'Transmissão (kbps)', 'Câmera virtual',
    'Esconder o app das próprias capturas de tela', 'Meu som na reunião']) {
    assert.ok(r.labels.some((t) => t === l || t.startsWith(l + ' ')), `label ${l}`);
  }
  assert.equal(r.phoneSteps.length, 3);
  assert.equal(r.phoneSteps[0], 'No iPhone, abra a Câmera e aponte para o QR code. Toque no link que aparecer.');
  assert.ok(r.phoneSteps[1].endsWith('É o certificado do próprio app, só na sua rede.'));
  assert.equal(r.phoneSteps[2], 'Toque em Começar e permita a câmera. O celular e o PC precisam estar no mesmo Wi-Fi.');
  assert.deepEqual(r.shortcuts, [
    ['Anotar tarefa de qualquer lugar', 'Ctrl Alt D'], ['Marcar um instante da conversa', 'Ctrl Alt A'], ['Gravar', 'Ctrl Alt R'],
    ['Câmera virtual', 'Ctrl Alt V'], ['Trocar de cena', 'Ctrl Alt 1 a 9'], ['Zoom no mouse', 'Ctrl Alt Z'], ['Destacar o cursor', 'Ctrl Alt H'],
  ]);
  for (const t of ['Entre com a sua conta da Vandrel', 'A mesma do portal. Com ela você vê as suas tarefas e entra nas reuniões do CRM.',
    'O que está aberto com cada um e as horas estimadas.', 'Confira a imagem e o som, escolha a sala e entre.', 'Onde você vai entrar',
    'ou outra sala', 'Na Sala da equipe a conversa é gravada (um áudio por pessoa) e vira texto. Se alguém de fora entrar, para.',
    'Ou grave sem reunião', 'Vídeo de tema, tutorial ou live, com a mesma cena.', 'Na sala', 'Nenhuma conta conectada. Entre pela Reunião e gravação ou pelo Meu dia.',
    'Prévia', 'É assim que você aparece na reunião, na gravação e na câmera virtual.', 'Ajudas para tutorial',
    'Para quem assiste ouvir um vídeo que você mostra. Use fone de ouvido, senão o som volta pelo microfone.',
    'Evita o espelho infinito quando a tela capturada mostra o próprio app. Desligue só para gravar um tutorial do app.',
    'Como os convidados veem', 'A sua cena fica grande para todos. Clique numa pessoa para vê-la grande aqui (só para você).',
    'O que precisa ser feito?', 'Enter grava no seu nome, sem projeto. Esc fecha.', 'O que você quer mostrar?', 'Celular como câmera',
    'Ou digite no Safari:', 'Situação:', 'Enter grava · Esc fecha', 'Marcar isso']) {
    assert.ok(r.body.includes(t), `text "${t}"`);
  }
  assert.equal(r.fase, 'antes');
  assert.ok(r.reuniaoClass);
});

test('theme properties, light interface, Manrope loaded for weights 200 to 800', async () => {
  const r = await page.evaluate(async () => {
    const cs = getComputedStyle(document.documentElement);
    const names = ['--azul', '--azul-acao', '--azul-suave', '--tinta', '--apoio', '--texto-2', '--cinza', '--fundo-lateral', '--linha',
      '--linha-2', '--vermelho', '--vermelho-texto', '--vermelho-suave', '--verde', '--verde-texto', '--verde-suave',
      '--ambar-texto', '--ambar-suave', '--raio'];
    const faces = [...document.fonts].filter((f) => f.family.replace(/"/g, '') === 'Manrope');
    await Promise.all(faces.map((f) => f.load()));
    const body = getComputedStyle(document.body);
    const kbd = getComputedStyle(document.querySelector('kbd'));
    return {
      vars: names.map((n) => cs.getPropertyValue(n).trim()),
      scheme: cs.colorScheme,
      bg: body.backgroundColor, color: body.color, size: body.fontSize, family: body.fontFamily,
      faces: faces.map((f) => [f.status, f.weight, f.display]),
      check: document.fonts.check('700 16px Manrope') && document.fonts.check('200 16px Manrope'),
      kbd: [kbd.fontFamily, kbd.fontSize],
      stage: getComputedStyle(document.getElementById('rnVelko')).backgroundColor,
    };
  });
  assert.deepEqual(r.vars, ['#155DFC', '#0F4FDB', '#E8EFFF', '#0B0F19', '#5B6472', '#344054', '#F3F5F8', '#F7F8FA', '#E3E7EE',
    '#EEF1F5', '#D92D20', '#B42318', '#FEF3F2', '#12B76A', '#067647', '#DCFAE6', '#B54708', '#FEF0C7', '10px']);
  assert.equal(r.scheme, 'light');
  assert.deepEqual([r.bg, r.color, r.size], ['rgb(255, 255, 255)', 'rgb(11, 15, 25)', '13px']);
  assert.match(r.family, /^Manrope, "Segoe UI", system-ui, sans-serif$/);
  assert.deepEqual(r.faces, [['loaded', '200 800', 'swap']]);
  assert.ok(r.check);
  assert.deepEqual(r.kbd, ['"Cascadia Mono", Consolas, monospace', '10.5px']);
  assert.equal(r.stage, 'rgb(11, 15, 25)');
});

test('phases: before shows devices, link and login; during shows the control bar; hidden always wins', async () => {
  const state = () => page.evaluate(() => {
    const shown = (sel) => {
      const e = document.querySelector(sel);
      return !!e && getComputedStyle(e).display !== 'none' && e.getClientRects().length > 0;
    };
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    return {
      devices: shown('.rn-dispositivos'), link: shown('#rnAjustar'), login: shown('#mtLogin'), solo: shown('#rnGravarSozinho'),
      bar: shown('.rn-barra'), barDisplay: getComputedStyle(document.querySelector('.rn-barra')).display,
      during: shown('#rnTitulo'), sala: shown('#mtEu'), before: shown('.rn-cabeca.so-antes'),
      side: box('mtStatus').width, lado: document.querySelector('.rn-lado').getBoundingClientRect().width,
      stage: [box('rnVelko').width, box('rnVelko').height], out: [box('out').width, box('out').height],
      centre: document.querySelector('.rn-centro').getBoundingClientRect().width,
    };
  });
  await page.evaluate(() => {
    document.getElementById('telaEntrar').hidden = true;
    document.getElementById('telaReuniao').hidden = false;
  });
  const antes = await state();
  assert.deepEqual([antes.devices, antes.link, antes.login, antes.solo, antes.before], [true, true, true, true, true]);
  assert.deepEqual([antes.bar, antes.during, antes.sala], [false, false, false]);
  assert.equal(antes.lado, 360);
  assert.ok(Math.abs(antes.stage[0] / antes.stage[1] - 16 / 9) < 0.01, `16:9 stage ${antes.stage}`);
  assert.ok(antes.stage[1] <= 0.56 * 900 + 0.5, `stage at most 56 % of the height ${antes.stage}`);
  await page.screenshot({ path: path.join(OUT, 'pagina-antes-1440x900.png') });

  await page.evaluate(() => { document.getElementById('telaReuniao').dataset.fase = 'durante'; });
  const durante = await state();
  assert.deepEqual([durante.devices, durante.link, durante.login, durante.solo, durante.before], [false, false, false, false, false]);
  assert.deepEqual([durante.bar, durante.during, durante.sala], [true, true, true]);
  assert.equal(durante.barDisplay, 'flex');
  assert.equal(durante.lado, 250);
  assert.ok(durante.stage[0] >= durante.centre - 1 && durante.stage[1] > antes.stage[1], `stage fills the centre ${durante.stage}`);
  // The canvas keeps 16:9 inside its holder (letterboxed on black).
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('out')).objectFit), 'contain');
  await page.screenshot({ path: path.join(OUT, 'pagina-durante-1440x900.png') });

  // hidden wins over the during-phase flex; clearing it restores the element's own display rule.
  const r = await page.evaluate(() => {
    const bar = document.querySelector('.rn-barra');
    bar.hidden = true;
    const hiddenDisplay = getComputedStyle(bar).display;
    bar.hidden = false;
    const pause = document.getElementById('btnPause');
    pause.hidden = false;
    const pauseDisplay = getComputedStyle(pause).display;
    pause.hidden = true;
    const scr = document.getElementById('telaReuniao');
    return { hiddenDisplay, back: getComputedStyle(bar).display, pauseDisplay, screen: getComputedStyle(scr).display };
  });
  // The pause button is a flex item of the bar, so its own inline-flex shows as flex.
  assert.deepEqual(r, { hiddenDisplay: 'none', back: 'flex', pauseDisplay: 'flex', screen: 'flex' });

  await page.evaluate(() => { document.getElementById('telaReuniao').dataset.fase = 'antes'; });
  assert.equal((await state()).lado, 360);
});

test('sizes: side bar, items, scene thumbnails, menus and overlays in stacking order', async () => {
  const r = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const z = (id) => Number(getComputedStyle($(id)).zIndex);
    const scene = document.createElement('button');
    scene.className = 'scene on';
    const c = document.createElement('canvas');
    c.width = 300;
    c.height = 168;
    scene.append(c);
    $('scenes').append(scene);
    $('rnCenas').hidden = false;
    const thumb = c.getBoundingClientRect();
    const cs = getComputedStyle(c);
    const outline = [cs.outlineStyle, cs.outlineWidth, cs.outlineColor];
    $('rnCenas').hidden = true;
    scene.remove();
    return {
      lateral: document.querySelector('.lateral').getBoundingClientRect().width,
      item: document.querySelector('.lateral .item').getBoundingClientRect().height,
      itemRadius: getComputedStyle(document.querySelector('.lateral .item')).borderRadius,
      thumb: [thumb.width, thumb.height], outline,
      z: { menu: Number(getComputedStyle($('rnCenas')).zIndex), more: Number(getComputedStyle($('rnMaisMenu')).zIndex),
        backdrop: z('tfFundoPainel'), panel: z('tfPainel'), mini: z('mini'), guest: z('mtVisao'), capture: z('dmCaptura'), toast: z('toast') },
    };
  });
  assert.equal(r.lateral, 256);
  assert.equal(r.item, 34);
  assert.equal(r.itemRadius, '8px');
  assert.deepEqual(r.thumb, [160, 90]);
  assert.deepEqual(r.outline, ['solid', '3px', 'rgb(21, 93, 252)']);
  assert.deepEqual(r.z, { menu: 30, more: 30, backdrop: 40, panel: 41, mini: 48, guest: 50, capture: 60, toast: 70 });

  // With everything open, the toast stays on top, and the quick capture above the guest view.
  const top = await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    for (const id of ['tfFundoPainel', 'tfPainel', 'mini', 'mtVisao', 'dmCaptura', 'toast']) $(id).hidden = false;
    $('toast').textContent = 'Gravação salva.';
    const t = $('toast').getBoundingClientRect();
    const atToast = document.elementFromPoint(t.left + t.width / 2, t.top + t.height / 2)?.id;
    const atCentre = document.elementFromPoint(720, 600)?.closest('[id]')?.id;
    const toastStyle = getComputedStyle($('toast'));
    const toast = { maxWidth: toastStyle.maxWidth, backgroundColor: toastStyle.backgroundColor };
    $('toast').classList.add('err');
    const errBg = getComputedStyle($('toast')).backgroundColor;
    const mini = $('mini').getBoundingClientRect();
    const panel = $('tfPainel').getBoundingClientRect();
    const guestStrip = $('mtVisaoQuadros').getBoundingClientRect().height;
    const emptyText = getComputedStyle($('mtVisaoQuadros'), '::before').content;
    const res = { atToast, atCentre, bottom: innerHeight - t.bottom, centred: Math.abs(t.left + t.width / 2 - innerWidth / 2) < 1,
      maxW: toast.maxWidth, bg: toast.backgroundColor, errBg,
      mini: [innerWidth - mini.right, innerHeight - mini.bottom, mini.width], miniCursor: getComputedStyle($('miniTela')).cursor,
      panel: [panel.right, panel.width], guestStrip, emptyText };
    for (const id of ['tfFundoPainel', 'tfPainel', 'mini', 'mtVisao', 'dmCaptura', 'toast']) $(id).hidden = true;
    $('toast').className = 'toast';
    return res;
  });
  assert.equal(top.atToast, 'toast');
  assert.equal(top.atCentre, 'dmCaptura');
  assert.equal(top.bottom, 22);
  assert.ok(top.centred);
  assert.equal(top.maxW, '560px');
  assert.equal(top.bg, 'rgb(11, 15, 25)');
  assert.equal(top.errBg, 'rgb(180, 35, 24)');
  assert.deepEqual(top.mini, [16, 16, 320]);
  assert.equal(top.miniCursor, 'grab');
  assert.deepEqual(top.panel, [1440, 440]);
  assert.equal(top.guestStrip, 140);
  assert.equal(top.emptyText, '"Ninguém mais na sala ainda."');
});

test('dialogs stay within 920 px / 92 % wide and 82 % tall; the picker grid has 200 px columns', async () => {
  const r = await page.evaluate(() => {
    const dlg = document.getElementById('picker');
    const grid = document.getElementById('pickerGrid');
    for (let i = 0; i < 40; i++) {
      const b = document.createElement('button');
      b.innerHTML = '<span class="miniatura"></span>Tela';
      grid.append(b);
    }
    dlg.showModal();
    const box = dlg.getBoundingClientRect();
    const cols = getComputedStyle(grid).gridTemplateColumns.split(' ').map(parseFloat);
    dlg.close();
    grid.textContent = '';
    return { w: box.width, h: box.height, cols };
  });
  assert.ok(r.w <= 920 && r.w > 800, `width ${r.w}`);
  assert.ok(r.h <= 0.82 * 900 + 0.5, `height ${r.h}`);
  assert.ok(r.cols.length >= 3 && r.cols.every((c) => c >= 200), `columns ${r.cols}`);
});

test('no console errors from the page markup or its styles', async () => {
  assert.deepEqual(ownErrors, []);
});

test('projector page: black, no scroll bars, one autoplaying muted inline video shown whole', async () => {
  const p = await browser.context.newPage();
  const errors = [];
  // The browser's own favicon probe is not the page's doing.
  p.on('console', (m) => m.type() === 'error' && !/favicon/.test(m.location().url) && errors.push(`${m.location().url}: ${m.text()}`));
  await p.setViewportSize({ width: 1280, height: 720 });
  await p.goto(`${server.url}/projector.html`);
  const r = await p.evaluate(() => {
    const v = document.querySelectorAll('video');
    const s = getComputedStyle(v[0]);
    const box = v[0].getBoundingClientRect();
    return {
      title: document.title, lang: document.documentElement.lang, n: v.length,
      attrs: [v[0].autoplay, v[0].muted, v[0].playsInline], fit: s.objectFit, box: [box.width, box.height],
      bg: getComputedStyle(document.body).backgroundColor, overflow: getComputedStyle(document.body).overflow,
      scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
    };
  });
  await p.close();
  assert.equal(r.title, 'Vandrel Pradnel — Projetor');
  assert.equal(r.n, 1);
  assert.deepEqual(r.attrs, [true, true, true]);
  assert.equal(r.fit, 'contain');
  assert.deepEqual(r.box, [1280, 720]);
  assert.equal(r.bg, 'rgb(0, 0, 0)');
  assert.equal(r.overflow, 'hidden');
  assert.deepEqual(r.scroll, [1280, 720]);
  assert.deepEqual(errors, []);
});
