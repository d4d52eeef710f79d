// `telvor-cli mcp` driven by the official MCP TypeScript SDK, as an MCP client starts it:
// initialize, tools and their schemas, every tool with its result checked by the SDK against
// the tool's output schema, progress, cancellation, failures and two calls at once.
//
// Usage: node e2e.mjs TELVOR_CLI FAKE_SERVER
// The stand-in server runs its demo content; routes scripted through its control endpoints
// take precedence, and it records every request it gets.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createServer } from 'node:net';
import { test, before, after } from 'node:test';
import { createInterface } from 'node:readline';

import Ajv from 'ajv';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [cli, fakeServerBinary] = process.argv.slice(2);
assert.ok(cli && fakeServerBinary, 'usage: node e2e.mjs TELVOR_CLI FAKE_SERVER');

const notConfiguredMessage =
  'Telvor CLI is not configured\n  Set TELVOR_PAT (and optionally TELVOR_SERVER_URL), or run: ' +
  'telvor-cli chat to complete first-time setup';

let fake;
let baseURL;

async function control(method, path, body) {
  const response = await fetch(baseURL + path, {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(response.status, 200, `${method} ${path}`);
  return response.json();
}
const script = (routes) => control('POST', '/__control/routes', routes);
const recorded = () => control('GET', '/__control/requests');

function freePort() {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A client connected to a fresh `telvor-cli mcp`. The SDK passes on only a few variables of
// its own environment, so the configuration goes into `env`, as in a client's server list.
async function connect(env) {
  const transport = new StdioClientTransport({
    command: cli,
    args: ['mcp'],
    env: { HOME: process.env.HOME ?? '/nonexistent', XDG_CONFIG_HOME: '/nonexistent', ...env },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'telvor-e2e', version: '1.0.0' });
  await client.connect(transport);
  return client;
}
const configured = () => ({ TELVOR_SERVER_URL: baseURL, TELVOR_PAT: 'pat-e2e' });

const waitFor = async (condition, ms = 3000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await condition()) return true;
    await new Promise((r) => setTimeout(r, 20));
  }
  return false;
};

before(async () => {
  fake = spawn(fakeServerBinary, ['--demo', '--port', '0'], {
    // A few milliseconds between packets: progress then arrives in reads of its own before the
    // result, also on a busy machine (the SDK drops what comes in the result's read).
    env: { ...process.env, FAKE_SERVER_PACE_MS: '5' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const [port] = await once(createInterface({ input: fake.stdout }), 'line');
  baseURL = `http://127.0.0.1:${port}`;
});

after(async () => {
  fake.kill('SIGTERM');
  await once(fake, 'exit');
});

test('initialize reports the server, its capabilities and instructions', async () => {
  const client = await connect(configured());
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'telvor-cli', version: '0.1.1' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    assert.match(client.getInstructions(), /search/);
    assert.deepEqual(await client.ping(), {});
  } finally {
    await client.close();
  }
});

test('the three tools are listed with valid, closed schemas', async () => {
  const client = await connect(configured());
  try {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['search', 'ask', 'list_agents']);
    const ajv = new Ajv({ strict: true, allErrors: true });
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      assert.equal(tool.inputSchema.additionalProperties, false, tool.name);
      assert.ok(tool.outputSchema, `${tool.name} has an output schema`);
      assert.equal(tool.outputSchema.additionalProperties, false, tool.name);
      ajv.compile(tool.inputSchema);
      ajv.compile(tool.outputSchema);
      assert.ok(tool.description.length > 20, tool.name);
    }
    const ask = tools.find((t) => t.name === 'ask');
    assert.deepEqual(ask.inputSchema.required, ['question']);
  } finally {
    await client.close();
  }
});

test('every tool answers with structured content that fits its output schema', async () => {
  const client = await connect(configured());
  try {
    await client.listTools(); // the SDK checks results against the schemas it was given
    const agents = await client.callTool({ name: 'list_agents', arguments: {} });
    assert.ok(!agents.isError);
    assert.ok(agents.structuredContent.agents.length >= 1);
    assert.deepEqual(JSON.parse(agents.content[0].text), agents.structuredContent);

    const found = await client.callTool({
      name: 'search',
      arguments: { query: 'How many PTO days do I get?', days: 36500 },
    });
    assert.ok(!found.isError, JSON.stringify(found));
    assert.ok(found.structuredContent.results.length >= 1);
    assert.equal(found.structuredContent.results[0].title, 'Paid Time Off Policy');
    assert.equal(found.content[0].text, JSON.stringify(found.structuredContent, null, 2));

    const progress = [];
    const answer = await client.callTool(
      { name: 'ask', arguments: { question: 'How many PTO days do I get?' } },
      undefined,
      { onprogress: (p) => progress.push(p) },
    );
    assert.ok(!answer.isError, JSON.stringify(answer));
    const out = answer.structuredContent;
    assert.equal(answer.content[0].text, out.answer);
    assert.match(out.answer, /Paid Time Off Policy/);
    assert.equal(out.truncated, false);
    assert.equal(typeof out.chat_session_id, 'string');
    assert.equal(typeof out.message_id, 'number');
    assert.ok(out.citations.length >= 1);
    assert.equal(out.citations[0].title, 'Paid Time Off Policy');
    // The SDK hands notifications to their handlers a turn later than responses, so those that
    // arrive with the result in one read are dropped: what got through is a prefix.
    const expected = [
      'Thinking...',
      'Searching documents...',
      '  \u2192 How many PTO days do I get?',
      '  \u2192 many pto days',
      'Found 1 documents',
    ];
    assert.ok(progress.length >= 1);
    assert.deepEqual(progress.map((p) => p.message), expected.slice(0, progress.length));
    progress.forEach((p, i) => assert.equal(p.progress, i + 1));

    // A follow-up in the same conversation.
    const followUp = await client.callTool({
      name: 'ask',
      arguments: { question: 'And for part-timers?', chat_session_id: out.chat_session_id },
    });
    assert.ok(!followUp.isError, JSON.stringify(followUp));
    assert.equal(followUp.structuredContent.chat_session_id, out.chat_session_id);
    assert.match(followUp.structuredContent.answer, /^Following up on your earlier question/);
  } finally {
    await client.close();
  }
});

test('invalid arguments and unknown tools are protocol errors', async () => {
  const client = await connect(configured());
  try {
    for (const [name, args] of [
      ['search', { query: ' ' }],
      ['search', { query: 'q', days: 0 }],
      ['ask', { question: 'q', agent_id: 1, chat_session_id: 's' }],
      ['nope', {}],
    ]) {
      await assert.rejects(client.callTool({ name, arguments: args }), (e) => e.code === -32602);
    }
  } finally {
    await client.close();
  }
});

test('cancelling an ask stops its chat session once and gets no result', async () => {
  const before = (await recorded()).length;
  const first = JSON.stringify({ chat_session_id: 'sess-cancel' }) + '\n' +
    JSON.stringify({ placement: { turn_index: 0, tab_index: 0 }, obj: { type: 'reasoning_start' } }) + '\n';
  await script([
    {
      method: 'POST',
      path: '/api/chat/send-chat-message',
      headers: { 'Content-Type': 'application/x-ndjson' },
      chunks: [{ data: first }],
      end: 'stall',
    },
  ]);
  const client = await connect(configured());
  try {
    const abort = new AbortController();
    const call = client.callTool(
      { name: 'ask', arguments: { question: 'q' } },
      undefined,
      { signal: abort.signal, onprogress: () => abort.abort('changed my mind') },
    );
    await assert.rejects(call);
    const stops = async () =>
      (await recorded()).slice(before).filter((r) => r.path.startsWith('/api/chat/stop-chat-session/'));
    assert.ok(await waitFor(async () => (await stops()).length >= 1), 'a stop request');
    await new Promise((r) => setTimeout(r, 300));
    const all = await stops();
    assert.equal(all.length, 1);
    assert.equal(all[0].path, '/api/chat/stop-chat-session/sess-cancel');
    assert.deepEqual(await client.ping(), {}); // the server goes on serving
  } finally {
    await script([]);
    await client.close();
  }
});

test('without a configuration every call fails with the not-configured message', async () => {
  const client = await connect({});
  try {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 3);
    for (const [name, args] of [
      ['search', { query: 'q' }],
      ['ask', { question: 'q' }],
      ['list_agents', {}],
    ]) {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, true, name);
      assert.equal(result.content[0].text, notConfiguredMessage);
      assert.deepEqual(result._meta, { exitCode: 3 });
    }
  } finally {
    await client.close();
  }
});

test('server failures are error results with the commands\' exit codes', async () => {
  const cases = [
    { status: 401, search: 4, agents: 4, ask: 4 },
    { status: 404, search: 9, agents: 9, ask: 9 },
    { status: 500, search: 8, agents: 8, ask: 8 },
  ];
  for (const c of cases) {
    const body = `failure ${c.status}`;
    await script(
      ['/api/search', '/api/persona', '/api/chat/send-chat-message'].map((path) => ({
        method: path === '/api/persona' ? 'GET' : 'POST',
        path,
        status: c.status,
        body,
      })),
    );
    const client = await connect(configured());
    try {
      await client.listTools();
      const search = await client.callTool({ name: 'search', arguments: { query: 'q' } });
      const agents = await client.callTool({ name: 'list_agents', arguments: {} });
      const ask = await client.callTool({ name: 'ask', arguments: { question: 'q' } });
      for (const r of [search, agents, ask]) {
        assert.equal(r.isError, true);
        assert.equal(r.structuredContent, undefined);
      }
      assert.equal(search.content[0].text, `search failed: HTTP ${c.status}: ${body}`);
      assert.equal(agents.content[0].text, `failed to list agents: HTTP ${c.status}: ${body}`);
      assert.equal(ask.content[0].text, `HTTP ${c.status}: ${body}`);
      assert.deepEqual(
        [search._meta.exitCode, agents._meta.exitCode, ask._meta.exitCode],
        [c.search, c.agents, c.ask],
        `HTTP ${c.status}`,
      );
    } finally {
      await client.close();
    }
  }
  await script([]);

  // Nobody listening: the commands end with 5, except ask, whose stream reports the failure
  // without a status (1).
  const client = await connect({ TELVOR_SERVER_URL: `http://127.0.0.1:${await freePort()}`, TELVOR_PAT: 'x' });
  try {
    const search = await client.callTool({ name: 'search', arguments: { query: 'q' } });
    const agents = await client.callTool({ name: 'list_agents', arguments: {} });
    const ask = await client.callTool({ name: 'ask', arguments: { question: 'q' } });
    assert.deepEqual(
      [search._meta.exitCode, agents._meta.exitCode, ask._meta.exitCode],
      [5, 5, 1],
    );
    assert.match(search.content[0].text, /^search failed: /);
    assert.match(ask.content[0].text, /^connection error: /);
  } finally {
    await client.close();
  }
});

test('two calls run at the same time', async () => {
  const line = (obj) => JSON.stringify({ placement: { turn_index: 0, tab_index: 0 }, obj }) + '\n';
  await script([
    {
      method: 'POST',
      path: '/api/chat/send-chat-message',
      headers: { 'Content-Type': 'application/x-ndjson' },
      chunks: [
        { data: line({ type: 'reasoning_start' }) },
        { data: line({ type: 'message_delta', content: 'slow' }) + line({ type: 'stop' }), delay_ms: 1500 },
      ],
    },
  ]);
  const client = await connect(configured());
  try {
    const events = [];
    const ask = (n) =>
      client
        .callTool({ name: 'ask', arguments: { question: `q${n}` } }, undefined, {
          onprogress: () => events.push(`progress ${n}`),
        })
        .then((r) => {
          events.push(`done ${n}`);
          return r;
        });
    const [a, b] = await Promise.all([ask(1), ask(2)]);
    assert.equal(a.structuredContent.answer, 'slow');
    assert.equal(b.structuredContent.answer, 'slow');
    // Both had started before either ended.
    assert.deepEqual(events.slice(0, 2).sort(), ['progress 1', 'progress 2'], events.join(', '));
  } finally {
    await script([]);
    await client.close();
  }
});
