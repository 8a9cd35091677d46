// Runs the protected browser driver as the node runs it (`node -e <script> --
// <settings>`, descriptor 2 the reading end of a private channel), for tests.
// The script is read from the node's source, where it is kept; a test may
// shorten its limits by rewriting their `const` lines.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceRoot = path.resolve(here, '..', '..');
export const playwrightModule = path.join(here, 'playwright.cjs');

export function driverScript(overrides = {}) {
  const source = fs.readFileSync(path.join(sourceRoot, 'deza-vezi-core', 'src', 'mcp', 'browser_driver.cpp'), 'utf8');
  const start = source.indexOf('R"DRIVER(');
  const end = source.indexOf(')DRIVER"');
  if (start < 0 || end < 0) throw new Error('driver text not found');
  let script = source.slice(start + 'R"DRIVER('.length, end);
  for (const [name, value] of Object.entries(overrides)) {
    const pattern = new RegExp(`^const ${name} = [^;]*;$`, 'm');
    if (!pattern.test(script)) throw new Error(`no constant ${name}`);
    script = script.replace(pattern, `const ${name} = ${value};`);
  }
  return script;
}

// A running driver: MCP requests and notifications, the private channel, and
// its exit.
export class Driver {
  constructor({ spki = [], overrides = {}, headless = true, env = process.env } = {}) {
    const settings = JSON.stringify({ playwright_module: playwrightModule, headless, certificate_spki: spki });
    // The driver reads descriptor 2; a shell moves the test's channel there.
    this.child = spawn('bash', ['-c', 'exec 2<&3 3<&-; exec node -e "$0" -- "$1"', driverScript(overrides), settings], {
      stdio: ['pipe', 'pipe', 'ignore', 'pipe'],
      env,
    });
    this.channel = this.child.stdio[3];
    this.channel.on('error', () => {});
    this.child.stdin.on('error', () => {});
    this.nextId = 1;
    this.waiting = new Map();
    this.lines = [];
    this.exit = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    let buffer = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        this.lines.push(line);
        const message = JSON.parse(line);
        const resolve = this.waiting.get(JSON.stringify(message.id));
        if (resolve) {
          this.waiting.delete(JSON.stringify(message.id));
          resolve(message);
        }
      }
    });
  }

  send(message) {
    this.child.stdin.write(JSON.stringify(message) + '\n');
  }

  request(method, params, id = this.nextId++) {
    const answer = new Promise((resolve) => this.waiting.set(JSON.stringify(id), resolve));
    const message = { jsonrpc: '2.0', id, method };
    if (params !== undefined) message.params = params;
    this.send(message);
    return answer;
  }

  // A tool's value, or the failure text.
  async call(name, args) {
    const reply = await this.request('tools/call', args === undefined ? { name } : { name, arguments: args });
    const result = reply.result;
    if (result.isError) return { failed: result.content[0].text };
    return JSON.parse(result.content[0].text);
  }

  feed(session, values) {
    this.channel.write(JSON.stringify({ session, values }) + '\n');
  }

  async stop() {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 20000);
    const ended = await this.exit;
    clearTimeout(timer);
    return ended;
  }
}

export function policyFor(site, variant, extra = {}) {
  return {
    server: 'browser',
    field: 'pass',
    origin: site.origin,
    page_url: `${site.origin}/v/${variant}/login`,
    submit_url: `${site.origin}/v/${variant}/submit`,
    form_selector: '#login',
    bindings: [{ field: 'user', selector: '#user' }, { field: 'pass', selector: '#pass' }],
    actions: [{ name: 'go', selector: '#go' }, { name: 'both', selector: '.twice' }],
    allow_private: true,
    address: '127.0.0.1',
    ...extra,
  };
}
