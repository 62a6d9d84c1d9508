// The virtual camera end to end at 1280x720 and 30 fps: the studio's frame loop draws a flat colour that
// numbers the frame, the page's camera output converts and writes it, the host commits it to the real camera
// library, and the receiver tool reads the frame channel as the source filter does. Prints the frames pushed,
// dropped on the page, converted, written, committed (queued or dropped by the host), received; the delay from
// push to the receiver's read (median and p95); the host's CPU and the page's conversion worker's CPU per frame.
//   node bench/vcam/vcam.bench.mjs [seconds=60]   (after a build; paths from VP_HOST_EXE, VP_RECEIVER_EXE,
//   VELKO_CAMERA_SO, else the default build's)
import os from 'node:os';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, copyFileSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost, openPage } from '../../tests/page/support/host.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const SECONDS = Number(process.argv[2] || 60);
const RECEIVER = process.env.VP_RECEIVER_EXE || join(ROOT, 'build/camera/velko-camera-receiver');
const LIBRARY = process.env.VELKO_CAMERA_SO || join(ROOT, 'build/camera/libvelko-camera.so');
const TICKS_PER_SECOND = 100; // USER_HZ
const MARK = `--vp-vcam-bench=${process.pid}`;

function statFields(path) {
  return readFileSync(path, 'utf8').split(') ')[1].split(' ');
}
const cpuOf = (f) => (Number(f[11]) + Number(f[12])) / TICKS_PER_SECOND;

// Processes as pid -> { ppid, cmdline }.
function processes() {
  const all = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const f = statFields(`/proc/${name}/stat`);
      all.set(Number(name), { ppid: Number(f[1]), cmdline: readFileSync(`/proc/${name}/cmdline`, 'utf8') });
    } catch {
      // ended meanwhile
    }
  }
  return all;
}

// CPU seconds of the page's dedicated workers (the conversion worker, and the frame clock's tiny one): the
// threads named so in the processes of the browser this benchmark started.
function workerCpu() {
  const all = processes();
  const roots = [...all].filter(([, p]) => p.cmdline.includes(MARK)).map(([pid]) => pid);
  const tree = new Set(roots);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, p] of all) if (!tree.has(pid) && tree.has(p.ppid)) tree.add(pid), (grew = true);
  }
  let sum = 0;
  for (const pid of tree) {
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tasks) {
      try {
        if (readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').startsWith('DedicatedWorker'))
          sum += cpuOf(statFields(`/proc/${pid}/task/${tid}/stat`));
      } catch {
        // ended meanwhile
      }
    }
  }
  return sum;
}

const START_UP = `
import { VirtualCamOut } from './outputs.js';
import { createFrameClock, createFrameLoop } from './casca.js';
const canvas = document.getElementById('out');
canvas.width = 1920;
canvas.height = 1080;
const g = canvas.getContext('2d');
const pushedAt = [];
let n = 0;
// Frame n is one flat colour: 3 bits of n in each channel, 32 steps apart.
const comp = {
  frame() {
    const k = n % 512;
    g.fillStyle = 'rgb(' + ((k & 7) * 32 + 16) + ',' + (((k >> 3) & 7) * 32 + 16) + ',' + (((k >> 6) & 7) * 32 + 16) + ')';
    g.fillRect(0, 0, canvas.width, canvas.height);
  },
};
const vcam = new VirtualCamOut();
const counts = { pushed: 0, converted: 0, written: 0 };
const push = vcam.push.bind(vcam);
vcam.push = (c) => {
  if (window.running) {
    counts.pushed++;
    pushedAt.push([n, performance.timeOrigin + performance.now()]);
  }
  n++;
  return push(c);
};
const write = window.velko.vcam.write;
window.velko.vcam.write = (frame) => {
  counts.converted++;
  const ok = write(frame);
  if (ok) counts.written++;
  return ok;
};
const clock = createFrameClock(createFrameLoop({ comp, scenes: { settle() {} }, canvas, vcam: () => vcam, statsEl: document.createElement('p') }));
clock.start(30);
window.B = { vcam, counts, pushedAt };
window.B_READY = true;
`;

const folder = mkdtempSync(join(os.tmpdir(), 'vp-vcam-bench-'));
const programData = join(folder, 'ProgramData');
mkdirSync(join(programData, 'Velko/camera/x64'), { recursive: true });
copyFileSync(LIBRARY, join(programData, 'Velko/camera/x64/libvelko-camera.so'));
const env = { ProgramData: programData, VELKO_CAMERA_NAMESPACE: `vp-vcam-bench-${process.pid}-` };
const host = await startHost({ env });
const opened = await openPage(host, { launchArgs: [MARK] });
const { page } = opened;
try {
  console.log(`carga antes: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')} (${os.cpus().length} núcleos)`);
  await page.route('**/js/app.js', (route) => route.fulfill({ contentType: 'text/javascript', body: START_UP }));
  await page.reload();
  await page.waitForFunction(() => window.B_READY === true, null, { timeout: 20000 });
  const started = await page.evaluate(() => window.B.vcam.start(1280, 720, 30));
  if (!started.ok) throw new Error(`a câmera não ligou: ${started.error}`);
  await new Promise((r) => setTimeout(r, 1000));

  const receiver = spawn(RECEIVER, ['--wait=5', `--seconds=${SECONDS}`, '--trace=640,360'], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  receiver.stdout.on('data', (d) => (out += d));
  const ended = new Promise((res) => receiver.on('exit', res));
  const hostCpu0 = cpuOf(statFields(`/proc/${host.process.pid}/stat`));
  const workerCpu0 = workerCpu();
  await page.evaluate(() => (window.running = true));
  await ended;
  await page.evaluate(() => (window.running = false));
  const hostCpu = cpuOf(statFields(`/proc/${host.process.pid}/stat`)) - hostCpu0;
  const pageWorkerCpu = workerCpu() - workerCpu0;
  await new Promise((r) => setTimeout(r, 500));
  const b = await page.evaluate(() => ({ counts: window.B.counts, dropped: window.B.vcam.dropped, pushedAt: window.B.pushedAt }));
  await page.evaluate(() => window.B.vcam.stop()).catch(() => {});

  const lines = out.trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const summary = lines.at(-1);
  const traced = lines.filter((l) => 'bgr' in l);
  // Each received frame's number from its colour, matched with the latest push of that number before it.
  const code = ([bl, gr, rd]) => {
    const step = (c) => Math.min(7, Math.max(0, Math.round((c - 16) / 32)));
    return step(rd) | (step(gr) << 3) | (step(bl) << 6);
  };
  const delays = [];
  let p = 0;
  const pushes = b.pushedAt;
  for (const t of traced) {
    while (p < pushes.length && pushes[p][1] <= t.t) p++;
    const k = code(t.bgr);
    for (let i = p - 1; i >= 0 && i >= p - 64; i--) {
      if (pushes[i][0] % 512 === k) {
        delays.push(t.t - pushes[i][1]);
        break;
      }
    }
  }
  delays.sort((x, y) => x - y);
  const at = (q) => delays[Math.min(delays.length - 1, Math.floor(q * delays.length))];
  const c = b.counts;
  // Every frame the host queued is one vxSendFrame, which counts it in the channel's header.
  const queued = summary.frameCount - traced[0].n + 1;
  console.log(`câmera 1280x720 a 30 fps por ${SECONDS} s (formato da página: ${started.format})`);
  console.log(
    `empurrados ${c.pushed} · descartados na página (dois no trabalhador) ${b.dropped} · convertidos ${c.converted} · ` +
      `escritos e enviados em vcam_commit ${c.written} (pulados com um commit em voo ${c.converted - c.written}) · ` +
      `aceitos na fila e mandados à câmera ${queued} (commits recusados pelo host ${c.written - queued}) · ` +
      `recebidos ${summary.count} (${summary.rate.toFixed(1)}/s, para trás ${summary.backwards})`,
  );
  console.log(
    `atraso do push à leitura do receptor: mediana ${at(0.5)?.toFixed(1)} ms, p95 ${at(0.95)?.toFixed(1)} ms ` +
      `(${delays.length} quadros casados; intervalo de quadro 33.3 ms)`,
  );
  console.log(
    `CPU do host ${((hostCpu * 1000) / Math.max(1, summary.count)).toFixed(2)} ms por quadro recebido; ` +
      `CPU do trabalhador de conversão da página ${((pageWorkerCpu * 1000) / Math.max(1, c.converted)).toFixed(2)} ms por quadro convertido`,
  );
  console.log(`carga depois: ${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`);
} finally {
  await opened.close();
  await host.stop();
  rmSync(folder, { recursive: true, force: true });
  for (const name of readdirSync('/dev/shm')) if (name.startsWith(env.VELKO_CAMERA_NAMESPACE)) rmSync(join('/dev/shm', name), { force: true });
}
