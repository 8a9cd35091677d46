// A loopback HTTPS login site for protected browser tests, with a test CA of
// its own. Every variant lives under /v/<variant>/: "login" is its page,
// "submit" the form's target. The site records what each form posted (the one
// place a test value may appear) and every request it saw.
//
// As a program: `node site.mjs <dir>` writes <dir>/site.json ({"port","ca_pem",
// "spki"}) once listening, appends one JSON line per request to
// <dir>/requests.jsonl, and runs until SIGTERM.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

function makePki() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dv-site-'));
  const file = (name) => path.join(dir, name);
  const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  try {
    openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', file('ca.key'),
      '-out', file('ca.pem'), '-days', '7', '-subj', '/CN=deza-vezi test CA',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
    openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', file('site.key'),
      '-out', file('site.csr'), '-subj', '/CN=localhost');
    fs.writeFileSync(file('ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' +
      'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
    openssl('x509', '-req', '-in', file('site.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
      '-CAcreateserial', '-out', file('site.pem'), '-days', '7', '-extfile', file('ext'));
    const key = fs.readFileSync(file('site.key'), 'utf8');
    const cert = fs.readFileSync(file('site.pem'), 'utf8');
    const ca = fs.readFileSync(file('ca.pem'), 'utf8');
    const der = crypto.createPublicKey(key).export({ type: 'spki', format: 'der' });
    const spki = crypto.createHash('sha256').update(der).digest('base64');
    return { key, cert, ca, spki };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const page = (body, head = '') =>
  `<!doctype html><html><head><meta charset="utf-8">${head}</head><body>${body}</body></html>`;

const fields = (extra = '') =>
  `<input id="user" name="user" type="text"><input id="pass" name="pass" type="password"${extra}>`;

// The login page of each variant: its form, and what else the page does.
function loginPage(variant, base) {
  const submit = `/v/${variant}/submit`;
  const form = (attrs, inner = fields()) => `<form id="login" ${attrs}>${inner}<button type="submit">Sign in</button></form>`;
  switch (variant) {
    case 'twoforms':
      return page(form(`method="post" action="${submit}"`) + `<form id="login" method="post" action="${submit}"><input name="user2"></form>`);
    case 'getform':
      return page(form(`method="get" action="${submit}"`));
    case 'otheraction':
      return page(form(`method="post" action="/v/${variant}/elsewhere"`));
    case 'target':
      return page(form(`method="post" action="${submit}" target="_blank"`));
    case 'disabled':
      return page(form(`method="post" action="${submit}"`, fields(' disabled')));
    case 'popup':
      return page(form(`method="post" action="${submit}"`) +
        `<script>try { window.open('${base}/v/popup/opened', '_blank'); } catch (e) {}</script>`);
    case 'socket':
      return page(form(`method="post" action="${submit}"`) +
        `<script>try { const ws = new WebSocket('wss://' + location.host + '/v/socket/ws'); } catch (e) {}</script>`);
    case 'worker':
      return page(form(`method="post" action="${submit}"`) +
        `<script>try { navigator.serviceWorker.register('/v/worker/sw.js').catch(() => {}); } catch (e) {}</script>`);
    default:
      return page(form(`method="post" action="${submit}"`));
  }
}

const welcome = (variant) =>
  page(`<p>Welcome</p><a id="go" href="/v/${variant}/done">Go</a><a class="twice" href="/v/${variant}/done">1</a>` +
    `<a class="twice" href="/v/${variant}/done">2</a>`);

export async function startSite({ host = '127.0.0.1', onRequest } = {}) {
  const pki = makePki();
  const requests = [];
  const posts = [];
  let port = 0;
  const record = (entry) => {
    requests.push(entry);
    if (onRequest) onRequest(entry);
  };
  const server = https.createServer({ key: pki.key, cert: pki.cert }, (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, `https://localhost:${port}`);
      const body = Buffer.concat(chunks).toString('utf8');
      const entry = { method: req.method, path: url.pathname };
      const m = /^\/v\/([a-z0-9]+)\/([a-z0-9.]+)$/.exec(url.pathname);
      const variant = m ? m[1] : '';
      const leaf = m ? m[2] : '';
      if (req.method === 'POST' && leaf === 'submit') {
        entry.posted = Object.fromEntries(new URLSearchParams(body));
        posts.push({ variant, values: entry.posted });
      }
      record(entry);
      const html = (status, text, headers = {}) => {
        res.writeHead(status, { 'content-type': 'text/html; charset=utf-8', ...headers });
        res.end(req.method === 'HEAD' ? undefined : text);
      };
      const base = `https://localhost:${port}`;
      if (!m) return html(404, page('not found'));
      if (leaf === 'login') {
        if (variant === 'off') return html(302, '', { location: 'https://elsewhere.invalid/login' });
        if (variant === 'moved') return html(302, '', { location: `/v/${variant}/login2` });
        if (variant === 'missing') return html(404, page('gone'));
        if (variant === 'redirecthead' && req.method === 'HEAD') return html(301, '', { location: `/v/${variant}/x` });
        return html(200, loginPage(variant, base));
      }
      if (leaf === 'login2') return html(200, loginPage(variant, base));
      if (leaf === 'submit' && req.method === 'POST') {
        if (variant === 'see') return html(303, '', { location: `/v/${variant}/home` });
        if (variant === 'temp') return html(307, '', { location: `/v/${variant}/other` });
        if (variant === 'away') return html(303, '', { location: 'https://elsewhere.invalid/home' });
        if (variant === 'denied') return html(401, page('no'));
        return html(200, welcome(variant));
      }
      if (leaf === 'home') return html(200, welcome(variant));
      if (leaf === 'sw.js') {
        res.writeHead(200, { 'content-type': 'text/javascript' });
        return res.end('self.addEventListener("install", () => {});');
      }
      return html(200, page(leaf));
    });
  });
  server.on('upgrade', (req, socket) => {
    record({ method: 'UPGRADE', path: req.url });
    socket.destroy();
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  port = server.address().port;
  return {
    port,
    origin: `https://localhost:${port}`,
    ca: pki.ca,
    spki: pki.spki,
    requests,
    posts,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(() => resolve()); }),
  };
}

if (process.argv[1] && import.meta.url === pathToFileURL(process.argv[1]).href) {
  const dir = process.argv[2];
  const log = path.join(dir, 'requests.jsonl');
  const site = await startSite({ onRequest: (entry) => fs.appendFileSync(log, JSON.stringify(entry) + '\n') });
  const info = path.join(dir, 'site.json');
  fs.writeFileSync(info + '.tmp', JSON.stringify({ port: site.port, ca_pem: site.ca, spki: site.spki }));
  fs.renameSync(info + '.tmp', info);
  process.on('SIGTERM', () => process.exit(0));
}
