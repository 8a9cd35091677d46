// The protected browser driver: a Node.js program, kept here as text and run
// with `node -e`, that drives one Chromium through Playwright for a protected
// login. It speaks MCP on its standard input and output and reads the login's
// values from descriptor 2, a private pipe. It never reports page content:
// every result is a small status object and every failure the same text.
//
// The text between the DRIVER markers is also read by the driver's own tests,
// which shorten its limits by rewriting the `const` lines below.
#include <cstddef>

#include "mcp/protected_browser.hpp"

namespace reda_vovu_zira::mcp::protected_browser {

namespace {

// The driver reads newline-ended JSON-RPC lines from standard input and handles them one at a time
// on a promise chain; past 32 waiting requests or 2 MiB of unsplit input it shuts down. Prepare
// checks the policy (https only, one origin, one to four bindings, at most sixteen actions) and
// pins the host to the given address. It lets through only same-origin GET and HEAD, and POST to
// submit_url. Submit waits for the values that descriptor 2 sends under the session id, then fills
// and submits the form. Any thrown error closes the session and answers with failureText.
constexpr char kDriver[] = R"DRIVER(
'use strict';
const crypto = require('node:crypto');
const net = require('node:net');
const { Writable } = require('node:stream');

const operationLimit = 15000;
const idleTime = 300000;
const inputLimit = 2097152;
const queueLimit = 32;
const privateLimit = 1048576;
const valueLimit = 65536;
const defaultProtocol = '2025-06-18';

const failureText = 'protected browser operation failed';
const toolNames = ['__radi_browser_prepare', '__radi_browser_submit', '__radi_browser_action',
  '__radi_browser_status', '__radi_browser_close'];

// Descriptor 2 is an input: nothing Node or a library prints may reach it.
const sink = new Writable({ write(chunk, encoding, done) { done(); } });
Object.defineProperty(process, 'stderr', { value: sink, configurable: true, writable: true });
for (const name of ['log', 'info', 'warn', 'error', 'debug', 'trace', 'dir', 'table']) console[name] = () => {};
process.noDeprecation = true;
process.removeAllListeners('warning');
process.on('warning', () => {});

let config = {};
try { config = JSON.parse(process.argv[process.argv.length - 1]); } catch { config = {}; }
if (!config || typeof config !== 'object') config = {};

let browser = null;
let session = null;
let idleTimer = null;
let pendingClose = null;
let stopping = false;
// Rejected by the next close: a prepare still launching gives up at once.
let launching = null;

function clearIdle() {
  if (idleTimer !== null) clearTimeout(idleTimer);
  idleTimer = null;
}

function touch() {
  clearIdle();
  idleTimer = setTimeout(() => { idleTimer = null; close().catch(() => {}); }, idleTime);
}

function close() {
  if (pendingClose) return pendingClose;
  clearIdle();
  const s = session;
  const b = browser;
  session = null;
  if (s) {
    s.slot.deliver(null);
    s.end();
  }
  if (launching) {
    launching.end();
    launching = null;
  }
  const closing = (async () => {
    if (s) await s.context.close();
    if (b) {
      await b.close();
      if (browser === b) browser = null;
    }
  })();
  pendingClose = closing;
  // A close that failed stays failed for every later caller.
  closing.then(() => { if (pendingClose === closing) pendingClose = null; }, () => {});
  return closing;
}

function closeIf(s) {
  if (session === s) close().catch(() => {});
}

function shutdown() {
  if (stopping) return;
  stopping = true;
  setTimeout(() => process.exit(0), 2 * operationLimit);
  close().then(() => process.exit(0), () => process.exit(0));
}

function exactUrl(text) {
  if (typeof text !== 'string') throw new Error('url');
  const url = new URL(text);
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== '' || url.href.includes('#'))
    throw new Error('url');
  return url;
}

function text(value) {
  if (typeof value !== 'string') throw new Error('policy');
  return value;
}

function checkPolicy(p) {
  if (!p || typeof p !== 'object' || Array.isArray(p)) throw new Error('policy');
  const origin = exactUrl(p.origin).origin;
  const page = exactUrl(p.page_url);
  const submit = exactUrl(p.submit_url);
  if (page.origin !== origin || submit.origin !== origin) throw new Error('policy');
  if (!Array.isArray(p.bindings) || p.bindings.length < 1 || p.bindings.length > 4) throw new Error('policy');
  const actions = p.actions === undefined ? [] : p.actions;
  if (!Array.isArray(actions) || actions.length > 16) throw new Error('policy');
  const policy = {
    origin: p.origin,
    page_url: p.page_url,
    submit_url: p.submit_url,
    form_selector: text(p.form_selector),
    bindings: p.bindings.map((b) => ({ field: text(b && b.field), selector: text(b && b.selector) })),
    actions: actions.map((a) => ({ name: text(a && a.name), selector: text(a && a.selector) })),
    address: p.address,
  };
  return { policy, origin };
}

function allowedRequest(s, target, method) {
  let url;
  try { url = exactUrl(target); } catch { return false; }
  if (url.origin !== s.origin) return false;
  if (method === 'GET' || method === 'HEAD') return true;
  return method === 'POST' && url.href === s.policy.submit_url;
}

async function instance(policy) {
  if (browser) return browser;
  const switches = [];
  const pins = Array.isArray(config.certificate_spki) ? config.certificate_spki : [];
  if (pins.length > 0) switches.push('--ignore-certificate-errors-spki-list=' + pins.join(','));
  const host = new URL(policy.origin).hostname;
  const kind = typeof policy.address === 'string' ? net.isIP(policy.address) : 0;
  if (kind === 0) throw new Error('address');
  const target = kind === 6 ? '[' + policy.address + ']' : policy.address;
  switches.push('--host-resolver-rules=MAP ' + host + ' ' + target, '--no-proxy-server', '--disable-quic');
  const playwright = require(config.playwright_module);
  browser = await playwright.chromium.launch({ headless: config.headless !== false, args: switches, timeout: operationLimit });
  return browser;
}

// A promise that rejects when `end` is called, for racing every browser step
// against the close of the session it serves.
function makeEnd() {
  let end;
  const ended = new Promise((resolve, reject) => { end = () => reject(new Error('closed')); });
  ended.catch(() => {});
  return { ended, end };
}

function step(s, promise) {
  return Promise.race([promise, s.ended]);
}

function makeSlot() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, filled: false, spent: false, deliver(values) { resolve(values); } };
}

function validForm(s) {
  const probe = {
    form: s.policy.form_selector,
    submit: s.policy.submit_url,
    bindings: s.policy.bindings.map((b) => b.selector),
  };
  return s.page.evaluate((p) => {
    try {
      const forms = document.querySelectorAll(p.form);
      if (forms.length !== 1) return false;
      const form = forms[0];
      if (!(form instanceof HTMLFormElement)) return false;
      if (String(form.method).toLowerCase() !== 'post') return false;
      if (form.action !== p.submit) return false;
      if (form.target !== '' && form.target !== '_self') return false;
      const chosen = [];
      for (const selector of p.bindings) {
        const found = form.querySelectorAll(selector);
        if (found.length !== 1) return false;
        const input = found[0];
        if (!(input instanceof HTMLInputElement)) return false;
        const type = input.hasAttribute('type') ? String(input.getAttribute('type')).toLowerCase() : 'text';
        if (type !== 'text' && type !== 'email' && type !== 'password') return false;
        if (input.form !== form || input.disabled || input.readOnly || input.matches(':disabled')) return false;
        if (chosen.includes(input)) return false;
        chosen.push(input);
      }
      return true;
    } catch {
      return false;
    }
  }, probe).then((ok) => ok === true, () => false);
}

async function protectResponses(s, page) {
  const cdp = await s.context.newCDPSession(page);
  const policyHeader = 'connect-src ' + s.origin + '; form-action ' + s.origin +
    "; frame-src 'none'; worker-src 'none'; object-src 'none'; sandbox allow-scripts allow-forms allow-same-origin";
  const refuse = (event) => cdp.send('Fetch.failRequest', { requestId: event.requestId, errorReason: 'BlockedByClient' });
  cdp.on('Fetch.requestPaused', (event) => {
    (async () => {
      const status = event.responseStatusCode;
      const headers = Array.isArray(event.responseHeaders) ? event.responseHeaders : [];
      if (typeof status === 'number' && status >= 300 && status <= 399) {
        const location = headers.find((h) => String(h.name).toLowerCase() === 'location');
        if (location) {
          const target = new URL(location.value, event.request.url).href;
          const method = event.request.method;
          const next = status === 303 || ((status === 301 || status === 302) && method === 'POST') ? 'GET' : method;
          if (!allowedRequest(s, target, next)) {
            await refuse(event).catch(() => {});
            closeIf(s);
            return;
          }
        }
      }
      if (typeof status !== 'number' || event.responseErrorReason) {
        await refuse(event);
        return;
      }
      const responseHeaders = [...headers, { name: 'Content-Security-Policy', value: policyHeader }];
      if (status >= 300 && status <= 399) {
        await cdp.send('Fetch.continueResponse', { requestId: event.requestId, responseCode: status, responseHeaders });
        return;
      }
      // Chromium keeps the policy of the original headers when a response is
      // only continued, so the response is handed on whole with the policy added.
      let body = '';
      try {
        const read = await cdp.send('Fetch.getResponseBody', { requestId: event.requestId });
        body = read.base64Encoded ? read.body : Buffer.from(read.body, 'utf8').toString('base64');
      } catch {
        body = '';
      }
      const answer = { requestId: event.requestId, responseCode: status, responseHeaders, body };
      if (typeof event.responseStatusText === 'string' && event.responseStatusText !== '')
        answer.responsePhrase = event.responseStatusText;
      await cdp.send('Fetch.fulfillRequest', answer);
    })().catch(() => closeIf(s));
  });
  await cdp.send('Fetch.enable', { patterns: [{ urlPattern: '*', requestStage: 'Response' }] });
}

function active(args) {
  const s = session;
  if (!s || typeof args.session !== 'string' || args.session !== s.id) throw new Error('session');
  touch();
  return s;
}

async function onPage(s) {
  if (session !== s) throw new Error('session');
  if (s.page.url() !== s.policy.page_url) throw new Error('page');
  if (!(await step(s, validForm(s)))) throw new Error('form');
  if (session !== s || s.page.url() !== s.policy.page_url) throw new Error('page');
}

function css(selector) {
  return 'css=' + selector;
}

async function prepare(args) {
  const { policy, origin } = checkPolicy(args);
  await close();
  const start = makeEnd();
  launching = start;
  const b = await step(start, instance(policy));
  const context = await step(start, b.newContext({ serviceWorkers: 'block', acceptDownloads: false }));
  if (launching !== start) {
    await context.close().catch(() => {});
    throw new Error('closed');
  }
  launching = null;
  const s = { id: crypto.randomUUID(), context, policy, origin, submitted: false, page: null, slot: makeSlot(), ...makeEnd() };
  session = s;
  touch();
  await step(s, context.route('**/*', (route) => {
    const request = route.request();
    const going = allowedRequest(s, request.url(), request.method()) ? route.continue() : route.abort();
    going.catch(() => {});
  }));
  await step(s, context.routeWebSocket(/.*/, (ws) => { ws.close().catch(() => {}); }));
  let ownPage = true;
  context.on('page', (page) => {
    if (ownPage) { ownPage = false; return; }
    page.close().catch(() => {});
  });
  const page = await step(s, context.newPage());
  s.page = page;
  await step(s, protectResponses(s, page));
  page.setDefaultTimeout(operationLimit);
  page.setDefaultNavigationTimeout(operationLimit);
  const response = await step(s, page.goto(policy.page_url, { waitUntil: 'domcontentloaded' }));
  if (session !== s || page.url() !== policy.page_url || !response || response.status() >= 400) throw new Error('page');
  if (!(await step(s, validForm(s))) || session !== s) throw new Error('form');
  return { ready: true, session: s.id };
}

async function submit(args) {
  const s = active(args);
  if (s.slot.spent) throw new Error('spent');
  s.slot.spent = true;
  let values = await s.slot.promise;
  try {
    if (!values || typeof values !== 'object' || session !== s) throw new Error('values');
    await onPage(s);
    const bindings = s.policy.bindings;
    for (const b of bindings) {
      const value = Object.prototype.hasOwnProperty.call(values, b.field) ? values[b.field] : undefined;
      if (typeof value !== 'string' || value.length === 0 || Buffer.byteLength(value, 'utf8') > valueLimit)
        throw new Error('value');
    }
    const form = s.page.locator(css(s.policy.form_selector));
    for (const b of bindings) {
      if (session !== s || s.page.url() !== s.policy.page_url) throw new Error('page');
      await step(s, form.locator(css(b.selector)).fill(values[b.field]));
    }
    values = null;
    await onPage(s);
    const submitUrl = s.policy.submit_url;
    const [response] = await step(s, Promise.all([
      s.page.waitForResponse((r) => r.url() === submitUrl && r.request().method() === 'POST', { timeout: operationLimit }),
      form.evaluate((f) => { HTMLFormElement.prototype.requestSubmit.call(f); }),
    ]));
    if (session !== s) throw new Error('session');
    s.submitted = true;
    return { submitted: true, status: response.status() };
  } finally {
    values = null;
  }
}

async function action(args) {
  const s = active(args);
  if (!s.submitted || typeof args.action !== 'string') throw new Error('action');
  const chosen = s.policy.actions.find((a) => a.name === args.action);
  if (!chosen) throw new Error('action');
  if (exactUrl(s.page.url()).origin !== s.origin) throw new Error('page');
  await step(s, s.page.locator(css(chosen.selector)).click());
  if (session !== s) throw new Error('session');
  return { performed: true };
}

function status(args) {
  const s = active(args);
  return { active: true, submitted: s.submitted };
}

async function closeTool() {
  await close();
  return { closed: true };
}

const tools = new Map([
  ['__radi_browser_prepare', prepare],
  ['__radi_browser_submit', submit],
  ['__radi_browser_action', action],
  ['__radi_browser_status', status],
  ['__radi_browser_close', closeTool],
]);

async function dispatch(message) {
  const method = message.method;
  const params = message.params && typeof message.params === 'object' ? message.params : {};
  if (method === 'initialize') {
    const version = typeof params.protocolVersion === 'string' ? params.protocolVersion : defaultProtocol;
    return { protocolVersion: version, capabilities: { tools: {} }, serverInfo: { name: 'radi-protected-browser', version: '1' } };
  }
  if (method === 'ping') return {};
  if (method === 'tools/list') {
    return { tools: toolNames.map((name) => ({ name, inputSchema: { type: 'object', additionalProperties: true } })) };
  }
  if (method === 'tools/call') {
    const tool = typeof params.name === 'string' ? tools.get(params.name) : undefined;
    if (!tool) throw new Error('tool');
    const args = params.arguments === undefined || params.arguments === null ? {} : params.arguments;
    if (typeof args !== 'object' || Array.isArray(args)) throw new Error('arguments');
    const value = await tool(args);
    return { content: [{ type: 'text', text: JSON.stringify(value) }], isError: false };
  }
  throw new Error('method');
}

function reply(id, result) {
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id, result }) + '\n');
}

async function handle(message) {
  if (!message || typeof message !== 'object' || message.id === undefined || message.id === null) return;
  let result;
  try {
    result = await dispatch(message);
  } catch {
    await close();
    result = { content: [{ type: 'text', text: failureText }], isError: true };
  }
  reply(message.id, result);
}

let input = '';
let outstanding = 0;
let chain = Promise.resolve();

process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  if (stopping) return;
  input += chunk;
  if (Buffer.byteLength(input, 'utf8') > inputLimit) return shutdown();
  let end;
  while ((end = input.indexOf('\n')) >= 0) {
    const line = input.slice(0, end);
    input = input.slice(end + 1);
    let message;
    try { message = JSON.parse(line); } catch { continue; }
    if (message && typeof message === 'object' && message.method === 'notifications/cancelled') {
      close().catch(() => {});
      continue;
    }
    if (outstanding + 1 > queueLimit) return shutdown();
    outstanding += 1;
    chain = chain.then(() => handle(message)).catch(() => shutdown()).finally(() => { outstanding -= 1; });
  }
});
process.stdin.on('end', shutdown);
process.stdin.on('error', shutdown);
process.stdout.on('error', shutdown);

let privateInput = '';
function onPrivateLine(line) {
  let message;
  try { message = JSON.parse(line); } catch { return shutdown(); }
  const s = session;
  if (!s || !message || typeof message !== 'object' || message.session !== s.id || s.slot.filled) return shutdown();
  s.slot.filled = true;
  s.slot.deliver(message.values);
}
try {
  const channel = new net.Socket({ fd: 2, readable: true, writable: false });
  channel.setEncoding('utf8');
  channel.on('data', (chunk) => {
    if (stopping) return;
    privateInput += chunk;
    if (Buffer.byteLength(privateInput, 'utf8') > privateLimit) { privateInput = ''; return shutdown(); }
    let end;
    while (!stopping && (end = privateInput.indexOf('\n')) >= 0) {
      const line = privateInput.slice(0, end);
      privateInput = privateInput.slice(end + 1);
      onPrivateLine(line);
    }
  });
  channel.on('end', shutdown);
  channel.on('close', shutdown);
  channel.on('error', shutdown);
} catch {
  shutdown();
}

process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
process.on('uncaughtException', shutdown);
process.on('unhandledRejection', shutdown);
)DRIVER";

// One argument of a new program may be at most 32 pages long, its final zero
// included (the kernel's single-argument limit).
constexpr std::size_t kSingleArgumentLimit = 32 * 4096;
// sizeof counts the terminating zero of the raw literal, so this compares the whole argument, zero
// included, with 32 * 4096 = 131072 bytes. A driver that grows past the limit then fails to build
// instead of failing when node is started.
static_assert(sizeof(kDriver) <= kSingleArgumentLimit, "the driver must fit in one program argument");

}  // namespace

// The length is sizeof minus one, so the view leaves out the terminating zero and ends at the last
// character before the closing delimiter. Its first character is the line feed that follows the
// opening delimiter. The view points into a static array, so it stays valid for the life of the
// program.
std::string_view driver_script() { return {kDriver, sizeof(kDriver) - 1}; }

}  // namespace reda_vovu_zira::mcp::protected_browser
