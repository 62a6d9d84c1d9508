// A private X server and outside windows for the capture's browser test and delay benchmark.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');

// The window helper: $VP_TELA_JANELA (set by ctest), else the default build's.
export function janelaExecutable() {
  return process.env.VP_TELA_JANELA || join(ROOT, 'build/tests/host/tela/tela_janela');
}

function firstLine(stream, what) {
  return new Promise((res, rej) => {
    const lines = createInterface({ input: stream });
    lines.once('line', (l) => res(l.trim()));
    stream.once('end', () => rej(new Error(`${what} terminou sem responder`)));
  });
}

// Xvfb on a free display number: { display, stop() }.
export async function startXvfb({ width = 1920, height = 1080 } = {}) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const number = await firstLine(child.stdio[3], 'Xvfb');
  const exited = new Promise((res) => child.once('exit', res));
  return {
    display: `:${number}`,
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

// An outside window with four coloured quadrants (or the clock strip, or the white flash every second;
// `ticking`: the quadrants with the clock strip over their top, a picture that keeps changing):
// { id, close() }.
export async function openWindow(display, title, width, height, { clock = false, flash = false, ticking = false } = {}) {
  const args = [display, title, String(width), String(height)];
  if (clock) args.push('relogio');
  else if (ticking) args.push('quadrantes-relogio');
  else if (flash) args.push('flash');
  const child = spawn(janelaExecutable(), args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const id = await firstLine(child.stdout, 'tela_janela');
  const exited = new Promise((res) => child.once('exit', res));
  return {
    id,
    async close() {
      child.stdin.end();
      await exited;
    },
  };
}
