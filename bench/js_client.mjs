// The JavaScript side of `kivo send -a` in bench/run: a minimal client of our own on Node.js's built-in
// fetch that does what kivo does for one message, and nothing more. It fetches the Agent Card from the
// well-known path of an agent's base URL, takes the card's JSON-RPC interface, sends one SendMessage
// with the text and prints the text of the agent's reply. It validates little and loads no library, so
// its time is a lower bound on that of a full JavaScript SDK client doing the same.
//
//   node bench/js_client.mjs http://127.0.0.1:41234 "echo hello"
import { randomUUID } from 'node:crypto';

const [base, text] = process.argv.slice(2);
if (!base || text === undefined) {
  console.error('usage: node js_client.mjs AGENT_BASE_URL TEXT');
  process.exit(2);
}

const cardResponse = await fetch(new URL('/.well-known/agent-card.json', base));
if (!cardResponse.ok) throw new Error(`agent card: HTTP ${cardResponse.status}`);
const card = await cardResponse.json();
const jsonRpc = (card.supportedInterfaces ?? []).find((i) => i.protocolBinding === 'JSONRPC');
if (!jsonRpc) throw new Error('the agent card lists no JSON-RPC interface');

const call = {
  jsonrpc: '2.0',
  id: randomUUID(),
  method: 'SendMessage',
  params: { message: { messageId: randomUUID(), role: 'ROLE_USER', parts: [{ text }] } },
};
const response = await fetch(jsonRpc.url, {
  method: 'POST',
  headers: { 'Content-Type': 'application/json', Accept: 'application/json', 'A2A-Version': '1.0' },
  body: JSON.stringify(call),
});
const reply = await response.json();
if (reply.error) throw new Error(`agent error ${reply.error.code}: ${reply.error.message}`);
const message = reply.result?.message ?? reply.result?.task?.status?.message;
console.log((message?.parts ?? []).map((p) => p.text ?? '').join(''));
