// The TLS front: nginx on a loopback port with a throwaway certificate for localhost, in
// front of the server as a deployment puts it. Passkeys need an exact HTTPS origin, and the
// server trusts what a loopback proxy forwards, so the front passes the Host, says the
// scheme was https, names the public host and appends its peer to X-Forwarded-For, so the
// server finds each person's own address (which their browser context sends) as the client.
import https from 'node:https';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';

import { Child, run } from './processes.mjs';

// A new P-256 key and a one-day self-signed certificate for localhost, made by the openssl
// command so that no key material is kept in the tree.
export async function makeCertificate(openssl, dir) {
  await mkdir(dir, { recursive: true });
  const cert = path.join(dir, 'localhost.crt');
  const key = path.join(dir, 'localhost.key');
  await run(openssl, [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost',
  ]);
  return { cert, key };
}

function configuration({ dir, port, upstream, cert, key }) {
  const temp = (name) => path.join(dir, name);
  return `worker_processes 1;
daemon off;
pid ${temp('nginx.pid')};
error_log ${temp('error.log')} warn;
events { worker_connections 512; }
http {
  log_format forwarded '$request_method $request_uri $status "$proxy_add_x_forwarded_for"';
  access_log ${temp('access.log')} forwarded;
  client_body_temp_path ${temp('body')};
  proxy_temp_path ${temp('proxy')};
  fastcgi_temp_path ${temp('fastcgi')};
  uwsgi_temp_path ${temp('uwsgi')};
  scgi_temp_path ${temp('scgi')};
  server_tokens off;
  server {
    listen 127.0.0.1:${port} ssl;
    server_name localhost;
    ssl_certificate ${cert};
    ssl_certificate_key ${key};
    # The server sets its own body limits; the front must not answer in its place.
    client_max_body_size 0;
    location / {
      proxy_pass http://${upstream};
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host $host;
      proxy_set_header X-Forwarded-Proto https;
      proxy_set_header X-Forwarded-Host $http_host;
      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
      proxy_redirect off;
      proxy_read_timeout 120s;
    }
  }
}
`;
}

// Resolves once the front answers a TLS request, whatever the status.
function answers(port) {
  return new Promise((resolve) => {
    const req = https.get({
      host: '127.0.0.1', port, path: '/healthz', servername: 'localhost', rejectUnauthorized: false,
      headers: { Host: `localhost:${port}` }, timeout: 2000,
    }, (res) => {
      res.resume();
      resolve(true);
    });
    req.on('error', () => resolve(false));
    req.on('timeout', () => req.destroy());
  });
}

export class Front {
  // Starts nginx with a private configuration in dir, listening on port with TLS and
  // forwarding to upstream ("127.0.0.1:<port>").
  static async start({ nginx, dir, port, upstream, cert, key }) {
    await mkdir(dir, { recursive: true });
    // The worker processes drop privileges when started as root: they must reach their
    // temporary folders.
    await chmod(dir, 0o755);
    const conf = path.join(dir, 'nginx.conf');
    await writeFile(conf, configuration({ dir, port, upstream, cert, key }));
    const front = new Front(new Child('nginx', nginx, ['-p', dir, '-c', conf, '-e', path.join(dir, 'error.log')]), dir);
    for (let i = 0; i < 200; i++) {
      if (front.child.exit) break;
      if (await answers(port)) return front;
      await new Promise((r) => setTimeout(r, 50));
    }
    await front.child.stop('SIGKILL');
    throw new Error(`nginx did not come up on port ${port}:\n${front.child.output}\n${await front.errors()}`);
  }

  constructor(child, dir) {
    this.child = child;
    this.dir = dir;
  }

  // The access log: one line per request with method, target, status and the
  // X-Forwarded-For value passed to the server.
  accessLog() {
    return readFile(path.join(this.dir, 'access.log'), 'utf8').catch(() => '');
  }

  errors() {
    return readFile(path.join(this.dir, 'error.log'), 'utf8').catch(() => '');
  }

  async stop() {
    // SIGTERM is nginx's fast shutdown; nothing is in flight once the browser is closed.
    return this.child.stop('SIGTERM', 10_000);
  }
}
