// Both ends of bench/relay_vs_direct.sh.
//   node relay_peer.js assistant PORT DELAY_MS
//     A chat-completions endpoint answering every POST after DELAY_MS; prints
//     "ready", and on SIGUSR2 the most requests it has had in flight at once
//     (since the last SIGUSR2) on standard error.
//   node relay_peer.js relay STORE_ORIGIN CHATS MESSAGES
//   node relay_peer.js direct ASSISTANT_URL CHATS MESSAGES
//     CHATS clients at once, each sending MESSAGES prompts one after another,
//     through the store's chat socket or straight to the assistant (over
//     kept-alive connections, as the relay keeps its own). Prints one line:
//     "messages N p50_us X p99_us Y tickets T". Exits non-zero on any error.
//   node relay_peer.js flood STORE_ORIGIN FRAMES
//     One signed-out socket asks a prompt under a ticket of its own choosing,
//     then sends that prompt again FRAMES times and a ping, and waits for the
//     pong and every reply. Prints "frames N replies R seconds S".
'use strict';
const crypto = require('node:crypto');
const http = require('node:http');

const [role, ...args] = process.argv.slice(2);
const prompt = 'How do I read a QR code with the camera?';
const agent = new http.Agent({ keepAlive: true }); // the direct client's kept connections

if (role === 'assistant') assistant(Number(args[0]), Number(args[1]));
else if (role === 'relay' || role === 'direct') clients(role, args[0], Number(args[1]), Number(args[2]));
else if (role === 'flood') flood(args[0], Number(args[1]));
else fail(`unknown role ${role}`);

function fail(message) {
  console.error(`relay_peer: ${message}`);
  process.exit(1);
}

function assistant(port, delayMs) {
  let inFlight = 0;
  let most = 0;
  const reply = JSON.stringify({ choices: [{ message: { role: 'assistant', content: 'Point the camera at it.' } }] });
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      JSON.parse(Buffer.concat(chunks)); // a request the relay garbled fails the run
      most = Math.max(most, ++inFlight);
      const answer = () => {
        --inFlight;
        response.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(reply) });
        response.end(reply);
      };
      if (delayMs > 0) setTimeout(answer, delayMs);
      else answer();
    });
  });
  server.listen(port, '127.0.0.1', () => console.log('ready'));
  process.on('SIGUSR2', () => {
    console.error(`most in flight ${most}`);
    most = inFlight;
  });
}

// A signed-out token for the store's development key (what the application
// sends before anyone signs in): a compact JWE, dir + A128CBC-HS256.
function signedOutToken() {
  const key = Buffer.from('quillmarsh-development-client-ky');
  const b64 = (bytes) => Buffer.from(bytes).toString('base64url');
  const header = b64('{"alg":"dir","enc":"A128CBC-HS256"}');
  const iv = crypto.randomBytes(16);
  const cipher = crypto.createCipheriv('aes-128-cbc', key.subarray(16), iv);
  const text = Buffer.concat([cipher.update(Date.now().toFixed(3)), cipher.final()]);
  const bits = Buffer.alloc(8);
  bits.writeBigUInt64BE(BigInt(header.length * 8));
  const tag = crypto.createHmac('sha256', key.subarray(0, 16))
    .update(Buffer.concat([Buffer.from(header), iv, text, bits])).digest().subarray(0, 16);
  return [header, '', b64(iv), b64(text), b64(tag)].join('.');
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
}

async function clients(mode, target, chats, messages) {
  const latencies = [];
  let tickets = 0;
  const one = mode === 'relay' ? relayChat : directChat;
  const started = process.hrtime.bigint();
  await Promise.all(Array.from({ length: chats }, (_, i) => one(i)));
  const wallUs = Number(process.hrtime.bigint() - started) / 1000;
  latencies.sort((a, b) => a - b);
  if (latencies.length !== chats * messages) fail(`${latencies.length} of ${chats * messages} answered`);
  console.log(`messages ${latencies.length} p50_us ${Math.round(percentile(latencies, 0.5))} ` +
              `p99_us ${Math.round(percentile(latencies, 0.99))} tickets ${tickets} wall_us ${Math.round(wallUs)}`);

  function relayChat(index) {
    const WebSocket = require('ws');
    return new Promise((resolve, reject) => {
      const url = target.replace(/^http/, 'ws') + '/websocket';
      const socket = new WebSocket(url, { headers: { Authorization: signedOutToken() }, perMessageDeflate: false });
      let sent = 0;
      let since = 0n;
      const next = () => {
        if (sent === messages) {
          socket.close();
          return resolve();
        }
        since = process.hrtime.bigint();
        socket.send(JSON.stringify({ messageId: `M${index}-${sent++}`, prompt }));
      };
      socket.on('open', next);
      socket.on('error', (error) => reject(error));
      socket.on('message', (data) => {
        const frame = JSON.parse(data.toString());
        if (frame.ticket) return ++tickets;
        if (!frame.payload || frame.payload.parentMessageId !== `M${index}-${sent - 1}`)
          return fail(`unexpected frame ${data}`);
        latencies.push(Number(process.hrtime.bigint() - since) / 1000);
        next();
      });
    });
  }

  // The request the relay sends for a prompt without history, on a kept connection.
  async function directChat() {
    const body = JSON.stringify({ messages: [{ role: 'user', content: prompt }] });
    for (let i = 0; i < messages; ++i) {
      const since = process.hrtime.bigint();
      const reply = await new Promise((resolve, reject) => {
        const request = http.request(target, {
          method: 'POST', agent,
          headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
        }, (response) => {
          const chunks = [];
          response.on('data', (chunk) => chunks.push(chunk));
          response.on('end', () => response.statusCode === 200 ? resolve(Buffer.concat(chunks))
                                                               : reject(new Error(`HTTP ${response.statusCode}`)));
        });
        request.on('error', reject);
        request.end(body);
      });
      if (!JSON.parse(reply).choices[0].message.content) fail('an empty reply');
      latencies.push(Number(process.hrtime.bigint() - since) / 1000);
    }
  }
}

function flood(target, frames) {
  const WebSocket = require('ws');
  const socket = new WebSocket(target.replace(/^http/, 'ws') + '/websocket',
                               { headers: { Authorization: signedOutToken() }, perMessageDeflate: false });
  const again = JSON.stringify({ messageId: 'R', prompt, ticket: 7 });
  let replies = 0;
  let started = 0n;
  let ponged = false;
  const finish = () => {
    if (!ponged || replies < frames + 1) return;
    console.log(`frames ${frames} replies ${replies} seconds ${(Number(process.hrtime.bigint() - started) / 1e9).toFixed(1)}`);
    socket.close();
  };
  socket.on('open', () => socket.send(JSON.stringify({ messageId: 'M', prompt, ticket: 7 })));
  socket.on('error', (error) => fail(error.message));
  socket.on('message', (data) => {
    const frame = JSON.parse(data.toString());
    if (frame.error) fail(`error frame ${data}`);
    if (frame.pong) ponged = true;
    if (frame.payload && ++replies === 1) {
      started = process.hrtime.bigint();
      for (let i = 0; i < frames; ++i) socket.send(again);
      socket.send(JSON.stringify({ messageId: 'P', ping: true }));
    }
    finish();
  });
}
