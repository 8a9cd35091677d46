// A scriptable stand-in for the protected browser driver, for the node's error
// paths: it speaks MCP on its standard streams and answers each driver tool
// from a script file that the test may rewrite between calls.
// Usage: node fake-driver.mjs <script.json> <log.jsonl>
//   script: {"<tool>": reply, ...}; a tool not named answers as the real
//   driver would on success. A reply is one of
//     {"value": v}      the text block holds v as compact JSON
//     {"text": t}       the text block holds t as written
//     {"result": r}     r is the whole MCP result
//     {"silent": true}  no answer at all
//   and may add "wait_for": a path; the answer waits until that file exists.
//   Every line received is appended to the log.
import fs from 'node:fs';

const [scriptPath, logPath] = process.argv.slice(2);
const success = {
  __radi_browser_prepare: { value: { ready: true, session: '0123abcd-0123-4abc-8def-0123456789ab' } },
  __radi_browser_submit: { value: { submitted: true, status: 200 } },
  __radi_browser_action: { value: { performed: true } },
  __radi_browser_status: { value: { active: true, submitted: true } },
  __radi_browser_close: { value: { closed: true } },
};

function script() {
  try { return JSON.parse(fs.readFileSync(scriptPath, 'utf8')); } catch { return {}; }
}

function send(id, result) {
  process.stdout.write(JSON.stringify({ jsonrpc: '2.0', id, result }) + '\n');
}

function handle(message) {
  if (message.id === undefined || message.id === null) return;
  if (message.method === 'initialize') {
    return send(message.id, { protocolVersion: '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: 'fake', version: '1' } });
  }
  if (message.method === 'tools/list') return send(message.id, { tools: [] });
  if (message.method !== 'tools/call') return send(message.id, {});
  const name = message.params && message.params.name;
  const reply = script()[name] || success[name] || { result: { content: [{ type: 'text', text: 'protected browser operation failed' }], isError: true } };
  if (reply.silent) return;
  const answer = () => {
    if (reply.result !== undefined) return send(message.id, reply.result);
    const text = reply.text !== undefined ? reply.text : JSON.stringify(reply.value);
    send(message.id, { content: [{ type: 'text', text }], isError: false });
  };
  if (!reply.wait_for) return answer();
  const poll = setInterval(() => {
    if (!fs.existsSync(reply.wait_for)) return;
    clearInterval(poll);
    answer();
  }, 10);
}

let buffer = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  buffer += chunk;
  let end;
  while ((end = buffer.indexOf('\n')) >= 0) {
    const line = buffer.slice(0, end);
    buffer = buffer.slice(end + 1);
    if (logPath) fs.appendFileSync(logPath, line + '\n');
    let message;
    try { message = JSON.parse(line); } catch { continue; }
    handle(message);
  }
});
process.stdin.on('end', () => process.exit(0));
