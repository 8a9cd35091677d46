// The protected browser driver against Chromium and the loopback login site:
// its MCP surface, its stop triggers, the login, and the hostile variants.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Driver, policyFor } from './driver.mjs';
import { startSite } from './site.mjs';

const failed = { failed: 'protected browser operation failed' };
const drivers = [];
// Each driver's operations here are real work (a Chromium start, a page
// load) that a loaded two-core machine, with three logins at once, can take
// longer over than the driver's own 15 s; no test here waits for that limit,
// so it is far past what such a machine takes unless a test sets its own.
function driver(options = {}) {
  const d = new Driver({ ...options, overrides: { operationLimit: 180000, ...options.overrides } });
  drivers.push(d);
  return d;
}
after(async () => { for (const d of drivers) await d.stop(); });

let site;
before(async () => { site = await startSite(); });
after(async () => { await site.close(); });

const postsOf = (variant) => site.posts.filter((p) => p.variant === variant);
const seen = (where) => site.requests.some((r) => r.path === where);
// Polls `ready` until it holds, for at most `limit` ms.
async function until(ready, limit = 15000) {
  const deadline = Date.now() + limit;
  while (!ready() && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
  return ready();
}
const scratch = [];
after(() => { for (const dir of scratch) fs.rmSync(dir, { recursive: true, force: true }); });
function launchLog() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dv-launch-'));
  scratch.push(dir);
  return path.join(dir, 'launches');
}

describe('protocol', { concurrency: true }, () => {
  test('initialize, ping, tools/list, notifications and unreadable lines', async () => {
    const d = driver();
    assert.deepEqual((await d.request('initialize')).result, {
      protocolVersion: '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: 'radi-protected-browser', version: '1' },
    });
    assert.equal((await d.request('initialize', { protocolVersion: '2024-11-05' })).result.protocolVersion, '2024-11-05');
    d.child.stdin.write('not json\n');
    d.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    d.send({ jsonrpc: '2.0', id: null, method: 'ping' });
    assert.deepEqual((await d.request('ping', undefined, 'p')).result, {});
    const list = (await d.request('tools/list')).result;
    assert.deepEqual(list.tools.map((t) => t.name), ['__radi_browser_prepare', '__radi_browser_submit',
      '__radi_browser_action', '__radi_browser_status', '__radi_browser_close']);
    for (const tool of list.tools) assert.deepEqual(tool, { name: tool.name, inputSchema: { type: 'object', additionalProperties: true } });
    // Every line out was an answer to a request with an id.
    assert.equal(d.lines.length, 4);
  });

  test('unknown tools, inherited names and other methods get the one failure', async () => {
    const d = driver();
    for (const name of ['nope', 'constructor', '__proto__', 'toString']) assert.deepEqual(await d.call(name, {}), failed);
    const other = await d.request('resources/list', {});
    assert.deepEqual(other.result, { content: [{ type: 'text', text: 'protected browser operation failed' }], isError: true });
    assert.equal(other.error, undefined);
    assert.deepEqual(await d.call('__radi_browser_close'), { closed: true });
  });

  test('a policy out of bounds fails before any browser starts', async () => {
    const launches = launchLog();
    const d = driver({ env: { ...process.env, DV_LAUNCH_LOG: launches } });
    const five = Array.from({ length: 5 }, (_, i) => ({ field: `f${i}`, selector: `#f${i}` }));
    const cases = [
      policyFor(site, 'ok', { bindings: five }),
      policyFor(site, 'ok', { bindings: [] }),
      policyFor(site, 'ok', { actions: Array.from({ length: 17 }, (_, i) => ({ name: `a${i}`, selector: 'a' })) }),
      policyFor(site, 'ok', { submit_url: 'https://127.0.0.1:1/v/ok/submit' }),
      policyFor(site, 'ok', { page_url: site.origin.replace('https:', 'http:') + '/v/ok/login' }),
      policyFor(site, 'ok', { origin: 'https://user:pw@localhost' }),
    ];
    for (const policy of cases) assert.deepEqual(await d.call('__radi_browser_prepare', policy), failed);
    assert.equal(fs.existsSync(launches), false, 'no browser was launched');
  });
});

describe('stopping', { concurrency: true }, () => {
  const stops = [
    ['values before any prepare', (d) => d.feed('00000000-0000-4000-8000-000000000000', { pass: 'x' })],
    ['an unreadable values line', (d) => d.channel.write('{"session":\n')],
    ['the private channel closed', (d) => d.channel.end()],
    ['standard input closed', (d) => d.child.stdin.end()],
    ['a 33rd outstanding request', (d) => {
      const lines = Array.from({ length: 33 }, (_, i) =>
        JSON.stringify({ jsonrpc: '2.0', id: i + 1, method: 'tools/call', params: { name: '__radi_browser_status', arguments: {} } }));
      d.child.stdin.write(lines.join('\n') + '\n');
    }],
    ['an input line over 2 MiB', (d) => d.child.stdin.write('x'.repeat(2 * 1024 * 1024 + 1))],
    ['a private line over 1 MiB', (d) => d.channel.write('y'.repeat(1024 * 1024 + 1))],
    ['SIGTERM', (d) => d.child.kill('SIGTERM')],
  ];
  for (const [name, act] of stops) {
    test(name, async () => {
      const d = driver();
      await d.request('ping');
      act(d);
      assert.deepEqual(await d.exit, { code: 0, signal: null });
      // Fewer than 33 answers reached the node.
      assert.ok(d.lines.length < 33);
    });
  }

  test('32 outstanding requests are all answered', async () => {
    const d = driver();
    const answers = Array.from({ length: 32 }, () => d.request('ping'));
    assert.equal((await Promise.all(answers)).length, 32);
  });
});

async function login(d, variant, values = { user: 'alice', pass: 'pw-secret-1' }, extra = {}) {
  const ready = await d.call('__radi_browser_prepare', policyFor(site, variant, extra));
  if (ready.failed) return { ready };
  assert.equal(ready.ready, true);
  assert.match(ready.session, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  d.feed(ready.session, values);
  const submitted = await d.call('__radi_browser_submit', { session: ready.session });
  return { ready, submitted, session: ready.session };
}

describe('login', { concurrency: 3 }, () => {
  test('prepare, values, submit, status and actions', async () => {
    const d = driver({ spki: [site.spki] });
    const { submitted, session } = await login(d, 'ok');
    assert.deepEqual(submitted, { submitted: true, status: 200 });
    assert.deepEqual(postsOf('ok'), [{ variant: 'ok', values: { user: 'alice', pass: 'pw-secret-1' } }]);
    assert.deepEqual(await d.call('__radi_browser_status', { session }), { active: true, submitted: true });
    assert.deepEqual(await d.call('__radi_browser_status', { session: session.toUpperCase() }), failed);
    // The failed look-up closed the session.
    assert.deepEqual(await d.call('__radi_browser_status', { session }), failed);
    // Nothing the driver wrote carries a value.
    for (const line of d.lines) assert.ok(!line.includes('pw-secret-1'));
  });

  test('an action clicks one element; one matching twice fails and ends the session', async () => {
    const d = driver({ spki: [site.spki] });
    const { session } = await login(d, 'act');
    assert.deepEqual(await d.call('__radi_browser_action', { session, action: 'go' }), { performed: true });
    assert.ok(await until(() => seen('/v/act/done')));
    assert.deepEqual(await d.call('__radi_browser_action', { session, action: 'unknown' }), failed);
    assert.deepEqual(await d.call('__radi_browser_status', { session }), failed);
    const again = await login(d, 'act');
    assert.deepEqual(await d.call('__radi_browser_action', { session: again.session, action: 'both' }), failed);
  });

  test('an action before the submit, and a second submit, fail', async () => {
    const d = driver({ spki: [site.spki] });
    const ready = await d.call('__radi_browser_prepare', policyFor(site, 'early'));
    assert.deepEqual(await d.call('__radi_browser_action', { session: ready.session, action: 'go' }), failed);
    const { session } = await login(d, 'early');
    assert.deepEqual(await d.call('__radi_browser_submit', { session }), failed);
    assert.deepEqual(await d.call('__radi_browser_status', { session }), failed);
  });

  test('a 303 from the submit to the same site is followed', async () => {
    const d = driver({ spki: [site.spki] });
    const { submitted, session } = await login(d, 'see');
    assert.deepEqual(submitted, { submitted: true, status: 303 });
    assert.ok(await until(() => seen('/v/see/home')));
    assert.deepEqual(await d.call('__radi_browser_status', { session }), { active: true, submitted: true });
  });

  test('a 307 to another path, or a redirect off the site, ends the session', async () => {
    const d = driver({ spki: [site.spki] });
    for (const variant of ['temp', 'away']) {
      const { submitted, session } = await login(d, variant);
      assert.deepEqual(submitted, failed, variant);
      assert.deepEqual(await d.call('__radi_browser_status', { session }), failed);
    }
    assert.ok(!seen('/v/temp/other'));
  });

  test('hostile login pages fail prepare and leave no session', async () => {
    const d = driver({ spki: [site.spki] });
    for (const variant of ['off', 'moved', 'twoforms', 'getform', 'otheraction', 'target', 'disabled', 'missing']) {
      const { ready } = await login(d, variant);
      assert.deepEqual(ready, failed, variant);
      assert.deepEqual(postsOf(variant), []);
    }
  });

  test('a certificate without a pinned key fails prepare', async () => {
    const d = driver();
    assert.deepEqual((await login(d, 'unpinned')).ready, failed);
  });

  test('pop-ups, WebSockets and service workers open nothing', async () => {
    const d = driver({ spki: [site.spki] });
    for (const variant of ['popup', 'socket', 'worker']) {
      const { submitted } = await login(d, variant);
      assert.deepEqual(submitted, { submitted: true, status: 200 }, variant);
    }
    assert.ok(!seen('/v/popup/opened'));
    assert.ok(!site.requests.some((r) => r.method === 'UPGRADE'));
    assert.ok(!seen('/v/worker/sw.js'));
  });

  test('bad values fail the submit before any input is filled', async () => {
    const d = driver({ spki: [site.spki] });
    const cases = [{ user: 'alice', pass: '' }, { user: 'alice' }, { user: 'alice', pass: 'x'.repeat(65537) }, { user: 'alice', pass: 7 }];
    for (const values of cases) {
      const { submitted } = await login(d, 'values', values);
      assert.deepEqual(submitted, failed);
    }
    assert.deepEqual(postsOf('values'), []);
    const { submitted } = await login(d, 'values', { user: 'alice', pass: 'é'.repeat(32768) });
    assert.deepEqual(submitted, { submitted: true, status: 200 });
  });

  test('values for another session, or twice, stop the driver', async () => {
    for (const twice of [false, true]) {
      const d = driver({ spki: [site.spki] });
      const ready = await d.call('__radi_browser_prepare', policyFor(site, 'twice'));
      if (twice) d.feed(ready.session, { user: 'a', pass: 'b' });
      d.feed(twice ? ready.session : '00000000-0000-4000-8000-000000000000', { user: 'a', pass: 'b' });
      assert.deepEqual(await d.exit, { code: 0, signal: null });
    }
    assert.deepEqual(postsOf('twice'), []);
  });

  test('a cancellation wakes a waiting submit; an idle session closes itself', async () => {
    // The idle time counts from a prepare's new context, and the page still
    // has to load after it: on a loaded two-core machine that took over 6 s.
    const d = driver({ spki: [site.spki], overrides: { idleTime: 15000, operationLimit: 60000 } });
    const ready = await d.call('__radi_browser_prepare', policyFor(site, 'idle'));
    const waiting = d.call('__radi_browser_submit', { session: ready.session });
    d.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 99 } });
    assert.deepEqual(await waiting, failed);
    const again = await d.call('__radi_browser_prepare', policyFor(site, 'idle'));
    assert.equal(again.ready, true);
    await new Promise((resolve) => setTimeout(resolve, 17000));
    assert.deepEqual(await d.call('__radi_browser_status', { session: again.session }), failed);
  });

  test('the launch is pinned to the checked address; a host name fails', async () => {
    const launches = launchLog();
    const d = driver({ spki: [site.spki], env: { ...process.env, DV_LAUNCH_LOG: launches } });
    assert.deepEqual((await login(d, 'ok', undefined, { address: 'localhost' })).ready, failed);
    assert.equal(fs.existsSync(launches), false);
    assert.deepEqual((await login(d, 'ok')).submitted, { submitted: true, status: 200 });
    const switches = JSON.parse(fs.readFileSync(launches, 'utf8').trim());
    assert.deepEqual(switches, [`--ignore-certificate-errors-spki-list=${site.spki}`,
      '--host-resolver-rules=MAP localhost 127.0.0.1', '--no-proxy-server', '--disable-quic']);
  });
});
