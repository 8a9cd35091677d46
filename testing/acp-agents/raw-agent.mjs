// A scripted ACP agent for byte-level cases the SDK cannot produce. It works
// synchronously on its descriptors, so what it writes is exactly the bytes
// the script names.
//
// The script is a JSON array in RAW_AGENT_SCRIPT; its steps run in order,
// then the agent exits with status 0 (unless a step ended it before). Steps:
//   {"write": text}            write text (UTF-8) to stdout as is ("times": n
//                              writes it n times over, in one write)
//   {"hex": "ff0a"}            write raw bytes to stdout
//   {"json": value}            write value as compact JSON and a line feed
//   {"response": id, "bytes": n, "end": "\n"}
//                              write {"jsonrpc":"2.0","id":id,"result":"xx..."}
//                              padded to exactly n bytes, then `end`
//   {"read": n}                read n lines from stdin (logged)
//   {"answer": n, "result": v} read n requests and answer each with its own id
//                              and result v (default: its params); with
//                              "before": text and "times": k, text is written
//                              k times over (in one write) before each answer
//   {"stderr": text}           write text to stderr
//   {"stderr_hex": "..."}      write raw bytes to stderr
//   {"sleep_ms": n}            pause
//   {"close_stdout": true}     close stdout (and keep running)
//   {"drain": true}            read stdin to its end (logged)
//   {"hang": true}             sleep for a long time without reading stdin
//   {"exit": code}             exit at once with that status
// Every line read from stdin is appended to the file RAW_AGENT_LOG, if set.
import { appendFileSync, closeSync, readSync, writeSync } from "node:fs";

const logPath = process.env.RAW_AGENT_LOG;
const pause = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);

function writeAll(fd, data) {
  let off = 0;
  while (off < data.length) {
    try {
      off += writeSync(fd, data, off, data.length - off);
    } catch (e) {
      if (e.code !== "EAGAIN") throw e;
      pause(1);
    }
  }
}

let pending = Buffer.alloc(0);
let eof = false;
function readLine() {
  for (;;) {
    const nl = pending.indexOf(10);
    if (nl >= 0) {
      const line = pending.subarray(0, nl + 1);
      pending = pending.subarray(nl + 1);
      if (logPath) appendFileSync(logPath, line);
      return line;
    }
    if (eof) return null;
    const chunk = Buffer.alloc(1 << 16);
    let n;
    try {
      n = readSync(0, chunk, 0, chunk.length, null);
    } catch (e) {
      if (e.code === "EAGAIN") {
        pause(1);
        continue;
      }
      if (e.code === "EOF") n = 0;
      else throw e;
    }
    if (n === 0) eof = true;
    else pending = Buffer.concat([pending, chunk.subarray(0, n)]);
  }
}

const out = (data) => writeAll(1, Buffer.isBuffer(data) ? data : Buffer.from(data));

for (const step of JSON.parse(process.env.RAW_AGENT_SCRIPT ?? "[]")) {
  if ("write" in step) out(step.write.repeat(step.times ?? 1));
  else if ("hex" in step) out(Buffer.from(step.hex, "hex"));
  else if ("json" in step) out(JSON.stringify(step.json) + "\n");
  else if ("response" in step) {
    const head = `{"jsonrpc":"2.0","id":${JSON.stringify(step.response)},"result":"`;
    out(head + "x".repeat(step.bytes - Buffer.byteLength(head) - 2) + '"}' + (step.end ?? "\n"));
  } else if ("read" in step) {
    for (let i = 0; i < step.read && readLine() !== null; i++);
  } else if ("answer" in step) {
    const before = "before" in step ? Buffer.from(step.before.repeat(step.times ?? 1)) : null;
    for (let i = 0; i < step.answer; i++) {
      const line = readLine();
      if (line === null) break;
      const msg = JSON.parse(line.toString());
      const result = "result" in step ? step.result : (msg.params ?? null);
      if (before) out(before);
      out(JSON.stringify({ jsonrpc: "2.0", id: msg.id, result }) + "\n");
    }
  } else if ("stderr" in step) writeAll(2, Buffer.from(step.stderr));
  else if ("stderr_hex" in step) writeAll(2, Buffer.from(step.stderr_hex, "hex"));
  else if ("sleep_ms" in step) pause(step.sleep_ms);
  else if ("close_stdout" in step) closeSync(1);
  else if ("drain" in step) while (readLine() !== null);
  else if ("hang" in step) pause(3600 * 1000);
  else if ("exit" in step) process.exit(step.exit);
}
process.exit(0);
