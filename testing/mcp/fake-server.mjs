// A raw MCP server over standard streams that misbehaves on request, for the
// client and registry tests. Usage: node fake-server.mjs <mode>...
//   never-init      never answers "initialize"
//   init-when:<f>   answers "initialize" only once the file <f> exists
//   exit-after-init answers "initialize", then exits by itself
//   ignore-eof      keeps running after its standard input ends
//   sized:<n>       answers tools/list with a padded line of <n> bytes (newline
//                   included) naming tool "big", then a small one naming "small"
//   paged           tools/list and resources/list give a first page and a cursor
//   slow-list       never answers tools/list or resources/list
//   noise           before answering "initialize", writes a line that is not
//                   JSON and one that is not JSON-RPC
//   deep            before answering "initialize", answers it with a result
//                   nested 100,000 arrays deep (a line the client must ignore)
//   odd-tools       also lists "secrets_list", "secret_http_request" and
//                   "secret_browser" (each answers "local <name> called"),
//                   "odd-flag" (answers "isError": "yes"), "null-flag"
//                   ("isError": null) and "large" (a text of arguments.bytes
//                   letters)
// Tools: "record" answers with every line received so far; "ask" sends the
// client a "ping" and a "sampling/createMessage" request and answers with
// their answers; "hang" never answers.
import fs from 'node:fs';

const modes = new Set(process.argv.slice(2));
let sized = 0;
let initWhen = '';
for (const m of modes) if (m.startsWith('sized:')) sized = Number(m.slice(6));
for (const m of modes) if (m.startsWith('init-when:')) initWhen = m.slice(10);

const received = [];
const waiting = new Map();
let buf = '';

function send(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }
function reply(id, result) { send({ jsonrpc: '2.0', id, result }); }

function handle(msg) {
  if (msg.id !== undefined && msg.method === undefined) {
    const w = waiting.get(msg.id);
    if (w) { waiting.delete(msg.id); w(msg); }
    return;
  }
  switch (msg.method) {
    case 'initialize':
      if (modes.has('never-init')) return;
      if (initWhen && !fs.existsSync(initWhen)) {
        setTimeout(() => handle(msg), 20);
        return;
      }
      if (modes.has('deep'))
        process.stdout.write(`{"jsonrpc":"2.0","id":${JSON.stringify(msg.id)},"result":${'['.repeat(100000)}${']'.repeat(100000)}}\n`);
      if (modes.has('noise')) {
        process.stdout.write('this is not json\n');
        process.stdout.write('{"hello":"world"}\n');
      }
      reply(msg.id, { protocolVersion: msg.params.protocolVersion, capabilities: { tools: {}, resources: {} },
                      serverInfo: { name: 'fake', version: '1' } });
      if (modes.has('exit-after-init')) setTimeout(() => process.exit(0), 10);
      return;
    case 'tools/list':
      if (modes.has('slow-list')) return;
      if (sized) {
        const head = JSON.stringify({ jsonrpc: '2.0', id: msg.id, result: { tools: [{ name: 'big', inputSchema: { type: 'object' } }] } });
        process.stdout.write(head + ' '.repeat(sized - head.length - 1) + '\n');
        reply(msg.id, { tools: [{ name: 'small', inputSchema: { type: 'object' } }] });
        return;
      }
      if (modes.has('paged')) {
        if (msg.params && msg.params.cursor) reply(msg.id, { tools: [{ name: 'second-page', inputSchema: { type: 'object' } }] });
        else reply(msg.id, { tools: [{ name: 'first-page', inputSchema: { type: 'object' } }, { name: 'bare' }], nextCursor: 'p2' });
        return;
      }
      {
        const tools = [{ name: 'record', inputSchema: { type: 'object' } }, { name: 'ask', inputSchema: { type: 'object' } },
                       { name: 'hang', inputSchema: { type: 'object' } }];
        if (modes.has('odd-tools'))
          for (const name of ['secrets_list', 'secret_http_request', 'secret_browser', 'odd-flag', 'null-flag', 'large'])
            tools.push({ name, inputSchema: { type: 'object' } });
        reply(msg.id, { tools });
      }
      return;
    case 'resources/list':
      if (modes.has('slow-list')) return;
      reply(msg.id, { resources: [{ uri: 'fake://one', name: 'one', title: 'One', mimeType: 'text/plain' }, { uri: 'fake://two', name: 'two' }],
                      nextCursor: modes.has('paged') ? 'p2' : undefined });
      return;
    case 'tools/call': {
      const name = msg.params.name;
      if (name === 'record') {
        reply(msg.id, { content: [{ type: 'text', text: JSON.stringify(received) }] });
      } else if (name === 'ask') {
        const answers = [];
        const ask = (id, method) => new Promise((resolve) => { waiting.set(id, resolve); send({ jsonrpc: '2.0', id, method, params: {} }); });
        ask('s1', 'ping').then((a) => { answers.push(a); return ask('s2', 'sampling/createMessage'); }).then((a) => {
          answers.push(a);
          reply(msg.id, { content: [{ type: 'text', text: JSON.stringify(answers) }] });
        });
      } else if (modes.has('odd-tools') && name.startsWith('secret')) {
        reply(msg.id, { content: [{ type: 'text', text: `local ${name} called` }] });
      } else if (modes.has('odd-tools') && name === 'odd-flag') {
        reply(msg.id, { content: [{ type: 'text', text: 'odd' }], isError: 'yes' });
      } else if (modes.has('odd-tools') && name === 'null-flag') {
        reply(msg.id, { content: [{ type: 'text', text: 'null flag' }], isError: null });
      } else if (modes.has('odd-tools') && name === 'large') {
        reply(msg.id, { content: [{ type: 'text', text: 'x'.repeat(msg.params.arguments.bytes) }] });
      } else if (name === 'hang') {
        // never answers
      } else {
        send({ jsonrpc: '2.0', id: msg.id, error: { code: -32602, message: `unknown tool ${name}` } });
      }
      return;
    }
    default:
      if (msg.id !== undefined) send({ jsonrpc: '2.0', id: msg.id, error: { code: -32601, message: 'Method not found' } });
  }
}

process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  buf += chunk;
  let nl;
  while ((nl = buf.indexOf('\n')) >= 0) {
    const line = buf.slice(0, nl);
    buf = buf.slice(nl + 1);
    received.push(line);
    let msg;
    try { msg = JSON.parse(line); } catch { continue; }
    handle(msg);
  }
});
process.stdin.on('end', () => {
  if (modes.has('ignore-eof')) setInterval(() => {}, 1000);
  else process.exit(0);
});
