// A local update server for the end-to-end tests: HTTPS on loopback with a certificate from a test authority
// made with the openssl tool, the manifest and an installer signed with the real minisign tool.
//
//   const s = await startUpdateServer(dir);       // { origin, caFile, publicKey, requests, close() }
//   const installer = s.installer(marker);        // a script that writes its arguments into `marker`
//   s.publish({ version, package, signature, withLength, alter });
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:https';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export const PLATFORM = 'linux-x86_64';

function tool(program, args, cwd) {
  return execFileSync(program, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
}

function makeAuthority(dir) {
  writeFileSync(join(dir, 'ext.cnf'), 'basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  tool('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'ca.key',
    '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Autoridade de teste', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign'], dir);
  tool('openssl', ['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'servidor.key',
    '-out', 'servidor.csr', '-subj', '/CN=127.0.0.1'], dir);
  tool('openssl', ['x509', '-req', '-in', 'servidor.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'servidor.pem', '-days', '2', '-extfile', 'ext.cnf'], dir);
}

export async function startUpdateServer(dir) {
  makeAuthority(dir);
  tool('minisign', ['-G', '-W', '-p', 'chave.pub', '-s', 'chave.key'], dir);
  const requests = [];
  let table = new Map();
  const server = createServer(
    { key: readFileSync(join(dir, 'servidor.key')), cert: readFileSync(join(dir, 'servidor.pem')) },
    async (req, res) => {
      requests.push(`${req.method} ${req.url}`);
      const answer = table.get(req.url);
      if (!answer) {
        res.writeHead(404).end('não há');
        return;
      }
      const headers = { 'content-type': 'application/octet-stream' };
      if (answer.withLength !== false) headers['content-length'] = String(answer.body.length);
      res.writeHead(200, headers);
      // The package goes in a few pieces with pauses, so that the page sees the download move.
      const pieces = answer.pieces ?? 1;
      const size = Math.ceil(answer.body.length / pieces);
      for (let at = 0; at < answer.body.length; at += size) {
        res.write(answer.body.subarray(at, at + size));
        if (pieces > 1) await new Promise((r) => setTimeout(r, 150));
      }
      res.end();
    },
  );
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const origin = `https://127.0.0.1:${server.address().port}`;
  return {
    origin,
    caFile: join(dir, 'ca.pem'),
    publicKey: readFileSync(join(dir, 'chave.pub')).toString('base64'),
    requests: () => requests.slice(),
    // An installer that writes down its arguments, padded to about `size` bytes.
    installer(marker, size = 200_000) {
      // Like a real installer it leaves nothing behind: its folder goes once it has run.
      let script = `#!/bin/sh\nprintf '%s\\n' "$@" > '${marker}.tmp'\nmv '${marker}.tmp' '${marker}'\nd=$(dirname "$0")\ncase "$d" in */vandrel-pradnel-atualizacao-*) rm -rf "$d" ;; esac\nexit 0\n`;
      while (script.length < size) script += '# enchimento para o tamanho de um instalador de verdade\n';
      return Buffer.from(script);
    },
    sign(pkg) {
      writeFileSync(join(dir, 'pacote'), pkg);
      tool('minisign', ['-S', '-s', 'chave.key', '-m', 'pacote', '-x', 'pacote.minisig', '-t', 'pacote de teste'], dir);
      return readFileSync(join(dir, 'pacote.minisig')).toString('base64');
    },
    publish({ version, body, signature, withLength = true, pieces = 4 }) {
      table = new Map([
        ['/v1/ultima.json', {
          body: Buffer.from(JSON.stringify({
            version,
            notes: 'Novidades',
            pub_date: '2026-12-14T12:00:00Z',
            platforms: { [PLATFORM]: { url: `${origin}/pacotes/instalador`, signature } },
          })),
        }],
        ['/pacotes/instalador', { body, withLength, pieces }],
      ]);
    },
    close: () => {
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}
