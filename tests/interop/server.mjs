// The peer agent of kivo's interoperability tests, built only on the server side of the official
// JavaScript A2A SDK. One agent is exposed over JSON-RPC, HTTP+JSON and gRPC from one process.
//
//   node server.mjs --modules <install dir> [--version 1.0|0.3] [--token T]
//
// --modules names the directory prepared by install.sh (its node_modules holds the pinned SDK).
// --version 1.0 serves protocol 1.0 only; --version 0.3 switches on the SDK's compatibility layer
// on every binding and declares the interfaces at protocol 0.3, so clients talk 0.3 to it.
// When ready it prints one line on standard output: the URL of its agent card. It stops on SIGTERM,
// SIGINT or when standard input closes (so it never outlives the test that started it).
//
// The agent behaves by the first word of the user's text, like kivo's own test agent:
//   echo ...   answers with a message
//   task ...   submitted, working, an artifact in three chunks, completed
//   input ...  stops in input-required; a reply on the task completes it
//   fail ...   ends failed
//   slow N     keeps working N seconds (default 2) with a status update each second, then completes
//   cancelme   keeps working until cancelled
//   anything else: a message naming these words
import { createRequire } from 'node:module';
import { randomUUID } from 'node:crypto';
import path from 'node:path';

function parseArgs(argv) {
  const opts = { modules: process.env.KIVO_INTEROP_DIR || '', version: '1.0', token: '' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) fail(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--modules') opts.modules = value();
    else if (a === '--version') opts.version = value();
    else if (a === '--token') opts.token = value();
    else fail(`unknown option ${a}`);
  }
  if (!opts.modules) fail('--modules <install dir> is required');
  if (opts.version !== '1.0' && opts.version !== '0.3') fail(`unsupported --version ${opts.version}`);
  return opts;
}

function fail(msg) {
  process.stderr.write(`interop server: ${msg}\n`);
  process.exit(2);
}

const opts = parseArgs(process.argv.slice(2));
const require = createRequire(path.join(path.resolve(opts.modules), 'package.json'));
const express = require('express');
const grpc = require('@grpc/grpc-js');
const { AgentCard, Message, Task, TaskStatusUpdateEvent, TaskArtifactUpdateEvent } = require('@a2a-js/sdk');
const {
  DefaultRequestHandler,
  InMemoryTaskStore,
  InMemoryPushNotificationStore,
  AgentEvent,
} = require('@a2a-js/sdk/server');
const { jsonRpcHandler, restHandler, agentCardHandler, UserBuilder } = require('@a2a-js/sdk/server/express');
const { grpcService, A2AService } = require('@a2a-js/sdk/server/grpc');
const legacyGrpc = opts.version === '0.3' ? require('@a2a-js/sdk/compat/v0_3/server/grpc') : null;

const STEP_MS = 20;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const now = () => new Date().toISOString();

// A message from the agent in its JSON form (the SDK's fromJSON codecs decode nested records).
function agentMessage(text, contextId, taskId) {
  return {
    messageId: randomUUID(),
    role: 'ROLE_AGENT',
    parts: [{ text }],
    contextId,
    ...(taskId ? { taskId } : {}),
  };
}

function userText(message) {
  return (message.parts || [])
    .filter((p) => p.content && p.content.$case === 'text')
    .map((p) => p.content.value)
    .join(' ')
    .trim();
}

class InteropExecutor {
  constructor() {
    this.cancelled = new Set();
  }

  status(bus, ctx, state, text) {
    bus.publish(
      AgentEvent.statusUpdate(
        TaskStatusUpdateEvent.fromJSON({
          taskId: ctx.taskId,
          contextId: ctx.contextId,
          status: {
            state,
            timestamp: now(),
            ...(text ? { message: agentMessage(text, ctx.contextId, ctx.taskId) } : {}),
          },
        }),
      ),
    );
  }

  artifact(bus, ctx, artifactId, text, append, lastChunk) {
    bus.publish(
      AgentEvent.artifactUpdate(
        TaskArtifactUpdateEvent.fromJSON({
          taskId: ctx.taskId,
          contextId: ctx.contextId,
          artifact: { artifactId, name: 'result', parts: [{ text }] },
          append,
          lastChunk,
        }),
      ),
    );
  }

  async execute(ctx, bus) {
    const text = userText(ctx.userMessage);
    const word = text.split(/\s+/)[0].toLowerCase();
    const rest = text.slice(word.length).trim();

    if (ctx.task) {
      // A reply on an existing task (the answer to input-required) completes it.
      bus.publish(AgentEvent.task(ctx.task));
      this.status(bus, ctx, 'TASK_STATE_WORKING');
      this.artifact(bus, ctx, randomUUID(), `answer: ${text}`, false, true);
      this.status(bus, ctx, 'TASK_STATE_COMPLETED', 'thanks for the answer');
      bus.finished();
      return;
    }

    if (!['task', 'input', 'fail', 'slow', 'cancelme'].includes(word)) {
      const reply =
        word === 'echo' ? rest || text : `I understand: echo, task, input, fail, slow N, cancelme. You said: ${text}`;
      bus.publish(AgentEvent.message(Message.fromJSON(agentMessage(reply, ctx.contextId))));
      bus.finished();
      return;
    }

    bus.publish(
      AgentEvent.task(
        Task.fromJSON({
          id: ctx.taskId,
          contextId: ctx.contextId,
          status: { state: 'TASK_STATE_SUBMITTED', timestamp: now() },
          history: [Message.toJSON(ctx.userMessage)],
        }),
      ),
    );
    await sleep(STEP_MS);
    this.status(bus, ctx, 'TASK_STATE_WORKING', 'working');

    if (word === 'task') {
      const artifactId = randomUUID();
      // The same chunks as kivo-testagent's, so that one set of expectations fits both agents.
      const chunks = ['Result', ` for: ${rest || 'your task'}`, '. Done.\n'];
      for (let i = 0; i < chunks.length; i++) {
        await sleep(STEP_MS);
        this.artifact(bus, ctx, artifactId, chunks[i], i > 0, i === chunks.length - 1);
      }
      this.status(bus, ctx, 'TASK_STATE_COMPLETED', 'done');
    } else if (word === 'input') {
      this.status(bus, ctx, 'TASK_STATE_INPUT_REQUIRED', 'what is the answer?');
    } else if (word === 'fail') {
      this.status(bus, ctx, 'TASK_STATE_FAILED', 'failed as asked');
    } else if (word === 'slow') {
      const seconds = Math.min(Math.max(parseInt(rest, 10) || 2, 0), 60);
      for (let i = 1; i <= seconds && !this.cancelled.has(ctx.taskId); i++) {
        await sleep(1000);
        this.status(bus, ctx, 'TASK_STATE_WORKING', `step ${i} of ${seconds}`);
      }
      if (!this.cancelled.has(ctx.taskId)) this.status(bus, ctx, 'TASK_STATE_COMPLETED', 'done');
    } else {
      while (!this.cancelled.has(ctx.taskId)) await sleep(STEP_MS);
    }
    bus.finished();
  }

  async cancelTask(taskId, bus) {
    this.cancelled.add(taskId);
    bus.publish(
      AgentEvent.statusUpdate(
        TaskStatusUpdateEvent.fromJSON({
          taskId,
          contextId: '',
          status: { state: 'TASK_STATE_CANCELED', timestamp: now() },
        }),
      ),
    );
    bus.finished();
  }
}

function buildCard(httpBase, grpcTarget) {
  const version = opts.version;
  const card = {
    supportedInterfaces: [
      { url: `${httpBase}/a2a/jsonrpc`, protocolBinding: 'JSONRPC', protocolVersion: version },
      { url: `${httpBase}/a2a/rest`, protocolBinding: 'HTTP+JSON', protocolVersion: version },
      { url: `http://${grpcTarget}`, protocolBinding: 'GRPC', protocolVersion: version },
    ],
    capabilities: { streaming: true, pushNotifications: true },
    defaultInputModes: ['text/plain'],
    defaultOutputModes: ['text/plain'],
    description: 'Interoperability peer for kivo, served by the JavaScript SDK',
    name: 'kivo interop peer',
    skills: [
      {
        id: 'scripted',
        name: 'Scripted replies',
        description: 'Behaves by the first word: echo, task, input, fail, slow N, cancelme',
        tags: ['test'],
        examples: ['echo hello', 'task build it'],
      },
    ],
    version: '1.0.0',
  };
  if (opts.token) {
    card.securitySchemes = { bearer: { httpAuthSecurityScheme: { scheme: 'Bearer' } } };
    card.securityRequirements = [{ schemes: { bearer: { list: [] } } }];
  }
  return AgentCard.fromJSON(card);
}

// With --token every A2A call needs "Authorization: Bearer <token>"; the card stays public.
function requireBearer(req, res, next) {
  if (!opts.token || req.get('authorization') === `Bearer ${opts.token}`) return next();
  res.set('WWW-Authenticate', 'Bearer realm="kivo-interop"');
  res.status(401).json({ error: 'unauthenticated' });
}

async function main() {
  const grpcServer = new grpc.Server();
  const grpcPort = await new Promise((resolve, reject) =>
    grpcServer.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, port) =>
      err ? reject(err) : resolve(port),
    ),
  );

  const app = express();
  const httpServer = await new Promise((resolve) => {
    const s = app.listen(0, '127.0.0.1', () => resolve(s));
  });
  const httpBase = `http://127.0.0.1:${httpServer.address().port}`;

  const card = buildCard(httpBase, `127.0.0.1:${grpcPort}`);
  // Push configurations are stored and served, but nothing is ever posted to their URLs: the tests
  // reach no address but this agent's.
  const quietSender = { send: async () => {} };
  const handler = new DefaultRequestHandler(
    card,
    new InMemoryTaskStore(),
    new InteropExecutor(),
    undefined,
    new InMemoryPushNotificationStore(),
    quietSender,
  );
  const legacyCompat = opts.version === '0.3' ? { enabled: true } : undefined;
  const userBuilder = UserBuilder.noAuthentication;

  app.use('/.well-known/agent-card.json', agentCardHandler({ agentCardProvider: handler, legacyCompat }));
  app.use('/a2a/jsonrpc', requireBearer, jsonRpcHandler({ requestHandler: handler, userBuilder, legacyCompat }));
  app.use('/a2a/rest', requireBearer, restHandler({ requestHandler: handler, userBuilder, legacyCompat }));

  grpcServer.addService(A2AService, grpcService({ requestHandler: handler, userBuilder }));
  if (legacyGrpc) {
    grpcServer.addService(legacyGrpc.LegacyA2AService, legacyGrpc.legacyGrpcService({ requestHandler: handler, userBuilder }));
  }

  process.stdout.write(`${httpBase}/.well-known/agent-card.json\n`);

  const stop = () => {
    grpcServer.forceShutdown();
    httpServer.closeAllConnections?.();
    httpServer.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  process.stdin.resume();
}

main().catch((err) => {
  process.stderr.write(`interop server: ${err.stack || err}\n`);
  process.exit(1);
});
