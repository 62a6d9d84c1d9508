// The smallest WebSocket server that can take a browser's messages: it serves a blank page at / and, on
// /ws, reads frame headers only (the payload is skipped, never unmasked or copied) and answers each whole
// message with the one-byte text "k". The yardstick for what the browser itself can send.
import http from 'node:http';
import { createHash } from 'node:crypto';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
const ACK = Buffer.from([0x81, 0x01, 0x6b]); // FIN, text, 1 byte, "k"

// Answers a WebSocket upgrade request on its socket (no extensions, no protocol).
export function acceptUpgrade(req, socket) {
  const accept = createHash('sha1').update(req.headers['sec-websocket-key'] + GUID).digest('base64');
  socket.write(
    'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
  );
  socket.setNoDelay(true);
}

export async function startSink() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>sink</title>');
  });
  server.on('upgrade', (req, socket) => {
    acceptUpgrade(req, socket);
    let header = Buffer.alloc(0);
    let skip = 0; // payload bytes of the current frame still to pass over
    let fin = false;
    socket.on('data', (chunk) => {
      let at = 0;
      while (at < chunk.length) {
        if (skip > 0) {
          const n = Math.min(skip, chunk.length - at);
          skip -= n;
          at += n;
          if (skip === 0 && fin) socket.write(ACK);
          continue;
        }
        header = Buffer.concat([header, chunk.subarray(at, Math.min(chunk.length, at + 14))]);
        const consumedBefore = header.length - Math.min(chunk.length - at, 14);
        if (header.length < 2) return void (at = chunk.length);
        let len = header[1] & 0x7f;
        let need = 2 + 4; // client frames are masked
        if (len === 126) need += 2;
        else if (len === 127) need += 8;
        if (header.length < need) {
          at = chunk.length;
          continue;
        }
        if (len === 126) len = header.readUInt16BE(2);
        else if (len === 127) len = Number(header.readBigUInt64BE(2));
        fin = (header[0] & 0x80) !== 0;
        const opcode = header[0] & 0x0f;
        at += need - consumedBefore;
        header = Buffer.alloc(0);
        if (opcode === 0x8) return void socket.end();
        skip = len;
        if (skip === 0 && fin && opcode !== 0x9 && opcode !== 0xa) socket.write(ACK);
      }
    });
    socket.on('error', () => {});
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    socket: `ws://127.0.0.1:${port}/ws`,
    close: () =>
      new Promise((ok) => {
        server.closeAllConnections?.();
        server.close(ok);
      }),
  };
}
