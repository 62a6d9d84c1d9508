// What the output suites need besides the host: nginx with the RTMP module on a free loopback port, ffprobe's
// view of a file, the host's child processes, and the page set up with a painted canvas and a tone in the mix.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const FAKE_MEDIA = [
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--autoplay-policy=no-user-gesture-required',
  '--disable-background-timer-throttling',
  '--disable-renderer-backgrounding',
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

function canConnect(port) {
  return new Promise((res) => {
    const c = connect(port, '127.0.0.1');
    c.once('connect', () => {
      c.destroy();
      res(true);
    });
    c.once('error', () => res(false));
  });
}

// nginx-rtmp whose application "live" records every stream as <key>.flv; { url(app), recorded(key), stop() }.
export async function startRtmp() {
  const dir = mkdtempSync(join(tmpdir(), 'vp-rtmp-'));
  const rec = join(dir, 'rec');
  mkdirSync(rec, { mode: 0o777 });
  const port = await freePort();
  const conf = join(dir, 'nginx.conf');
  writeFileSync(
    conf,
    `load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log info;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:${port};
  application live { live on; record all; record_path ${rec}; } } }
`,
  );
  const child = spawn('nginx', ['-p', dir, '-c', conf, '-e', join(dir, 'error.log')], { stdio: 'ignore' });
  const exited = new Promise((res) => child.once('exit', res));
  for (let i = 0; i < 100 && !(await canConnect(port)); i++) await sleep(50);
  return {
    url: (app) => `rtmp://127.0.0.1:${port}/${app}`,
    recorded: (key) => join(rec, `${key}.flv`),
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// { duration (s), streams: ["video:h264", "audio:aac", ...] } of a media file, as ffprobe reads it.
export function probe(file) {
  const out = execFileSync(
    'ffprobe',
    ['-v', 'error', '-show_entries', 'format=duration:stream=codec_type,codec_name', '-of', 'json', file],
    { encoding: 'utf8', timeout: 30000, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  const j = JSON.parse(out);
  return {
    duration: Number(j.format?.duration),
    streams: (j.streams ?? []).map((s) => `${s.codec_type}:${s.codec_name}`),
  };
}

// The time of the last video packet, in seconds: the length of a file whose header never got its duration
// (a recording cut off while it was being written).
export function lastVideoTime(file) {
  const out = execFileSync(
    'ffprobe',
    ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'packet=pts_time', '-of', 'csv=p=0', file],
    { encoding: 'utf8', timeout: 30000, stdio: ['ignore', 'pipe', 'pipe'] },
  );
  const times = out.split('\n').map(Number).filter((t) => Number.isFinite(t) && t > 0);
  return times.length ? Math.max(...times) : 0;
}

// Decodes the whole file: true when ffmpeg reads it to the end without an error.
export function plays(file) {
  try {
    execFileSync('ffmpeg', ['-v', 'error', '-xerror', '-i', file, '-f', 'null', '-'], { timeout: 60000, stdio: 'pipe' });
    return true;
  } catch {
    return false;
  }
}

// The ffmpeg processes the host started (direct children), by pid.
export function ffmpegChildren(hostPid) {
  const pids = [];
  const taskDir = `/proc/${hostPid}/task`;
  if (!existsSync(taskDir)) return pids;
  for (const tid of execFileSync('ls', [taskDir], { encoding: 'utf8' }).split('\n').filter(Boolean)) {
    let children = '';
    try {
      children = readFileSync(`${taskDir}/${tid}/children`, 'utf8');
    } catch {
      continue;
    }
    for (const pid of children.split(' ').filter(Boolean)) {
      try {
        if (readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'ffmpeg') pids.push(Number(pid));
      } catch {
        // ended meanwhile
      }
    }
  }
  return pids;
}

// Runs in the page: the output canvas painted at 30 fps (by `window.paint(g, canvas)` when a test sets it)
// and a stream with a quiet 440 Hz tone for the mix.
export function pageMedia() {
  const canvas = document.getElementById('out');
  canvas.width = 640;
  canvas.height = 360;
  const g = canvas.getContext('2d');
  let n = 0;
  setInterval(() => {
    if (window.paint) {
      window.paint(g, canvas);
      return;
    }
    g.fillStyle = `hsl(${(n += 5) % 360} 70% 50%)`;
    g.fillRect(0, 0, canvas.width, canvas.height);
    g.fillStyle = '#fff';
    g.fillText(String(n), 20, 40);
  }, 33);
  const tone = new AudioContext({ sampleRate: 48000 });
  const osc = new OscillatorNode(tone, { frequency: 440 });
  const dest = tone.createMediaStreamDestination();
  osc.connect(new GainNode(tone, { gain: 0.3 })).connect(dest);
  osc.start();
  return dest.stream;
}

// Run in the studio page: `n` beeps of 200 ms into the microphone channel, one at each of the next wall-clock
// seconds from the second after next on, scheduled on their audio clock from one reading of both clocks.
export function wallClockBeeps(n) {
  const tone = new AudioContext({ sampleRate: 48000 });
  const dest = tone.createMediaStreamDestination();
  const contextNow = tone.currentTime;
  const wallNow = Date.now();
  const first = Math.ceil(wallNow / 1000) + 1;
  for (let i = 0; i < n; i++) {
    const at = contextNow + ((first + i) * 1000 - wallNow) / 1000;
    const osc = new OscillatorNode(tone, { frequency: 1000 });
    osc.connect(new GainNode(tone, { gain: 0.5 })).connect(dest);
    osc.start(at);
    osc.stop(at + 0.2);
  }
  window.__velko.mixer.attach('mic', dest.stream);
}

// Onsets in seconds of the white flashes in a video file (mean luma crossing from dark to bright) and of the
// beeps in its sound (the ends of silence), as ffmpeg reads the file.
export function flashesAndBeeps(file) {
  const v = spawnSync(
    'ffmpeg',
    ['-v', 'info', '-nostats', '-i', file, '-an', '-vf', 'signalstats,metadata=print:key=lavfi.signalstats.YAVG', '-f', 'null', '-'],
    { encoding: 'utf8', timeout: 60000 },
  );
  // "frame:N pts:P pts_time:T" then "lavfi.signalstats.YAVG=Y", one pair per frame.
  const frames = [...String(v.stderr).matchAll(/pts_time:([\d.]+)\s*\n.*YAVG=([\d.]+)/g)].map((m) => `${m[1]},${m[2]}`).join('\n');
  const flashes = [];
  let bright = false;
  for (const line of frames.split('\n')) {
    const [t, y] = line.split(',').map(Number);
    if (!Number.isFinite(t) || !Number.isFinite(y)) continue;
    if (!bright && y > 128) flashes.push(t);
    bright = y > 128;
  }
  const r = spawnSync('ffmpeg', ['-v', 'info', '-nostats', '-i', file, '-af', 'silencedetect=noise=-30dB:d=0.1', '-vn', '-f', 'null', '-'], {
    encoding: 'utf8',
    timeout: 60000,
  });
  const beeps = [...String(r.stderr).matchAll(/silence_end: ([\d.]+)/g)].map((m) => Number(m[1]));
  return { flashes, beeps };
}
