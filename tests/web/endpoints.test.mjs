// The HTTP interface of `zavctl serve` checked directly: every bad or foreign
// request gets a 4xx with a sentence and moves nothing; the process refuses a
// port or a device that is taken and stops quickly with streams open.
import assert from 'node:assert/strict';
import http from 'node:http';
import { networkInterfaces } from 'node:os';
import { after, before, describe, test } from 'node:test';

import {
  drip, floodHeaders, openStream, post, Program, rawExchange, request, residentMB, Simulator, startServe, until, zavctlCommand,
} from './harness.mjs';

const LIMIT = { timeout: 180000 }; // a hung server fails its test instead of stalling the run

describe('zavctl --sim serve', LIMIT, () => {
  let server;
  before(async () => {
    server = await startServe(['--sim']);
  });
  after(async () => {
    await server.stop();
  });

  test('refuses bad and foreign requests with a 4xx and changes nothing', async () => {
    const url = server.url;
    const host = `127.0.0.1:${server.port}`;
    const json = { 'Content-Type': 'application/json' };
    const body = (value) => JSON.stringify(value);
    const cases = [
      // What another site's page or a rebound name could send.
      ['GET with a foreign Host', 'GET', '/api/servos', { Host: `attacker.example:${server.port}` }, undefined, 403],
      ['command with a foreign Host', 'POST', '/api/servos/1/move', { ...json, Host: `attacker.example:${server.port}` }, body({ goal: 4000 }), 403],
      ['command with the wrong port in Host', 'POST', '/api/servos/1/move', { ...json, Host: '127.0.0.1:1' }, body({ goal: 4000 }), 403],
      ['command from another origin', 'POST', '/api/servos/1/move', { ...json, Origin: 'http://attacker.example' }, body({ goal: 4000 }), 403],
      ['command from an opaque origin', 'POST', '/api/servos/1/move', { ...json, Origin: 'null' }, body({ goal: 4000 }), 403],
      ['command as text/plain (a simple cross-site request)', 'POST', '/api/servos/1/move', { 'Content-Type': 'text/plain' }, body({ goal: 4000 }), 415],
      ['command as a form', 'POST', '/api/scan', { 'Content-Type': 'application/x-www-form-urlencoded' }, 'goal=4000', 415],
      ['command without a content type', 'POST', '/api/servos/1/release', {}, '{}', 415],
      ['content type that only starts like JSON', 'POST', '/api/servos/1/move', { 'Content-Type': 'application/jsonp' }, body({ goal: 4000 }), 415],
      ['chunked body', 'POST', '/api/servos/1/move', { ...json, 'Transfer-Encoding': 'chunked' }, '10\r\n{"goal": 4000}  \r\n0\r\n\r\n', 411],
      ['huge body', 'POST', '/api/servos/1/move', json, body({ goal: 4000, pad: 'x'.repeat(5000) }), 413],
      // Malformed commands.
      ['malformed JSON', 'POST', '/api/servos/1/move', json, '{"goal": 4000', 400],
      ['JSON that is not an object', 'POST', '/api/servos/1/move', json, '[4000]', 400],
      ['goal below the range', 'POST', '/api/servos/1/move', json, body({ goal: 2999 }), 400],
      ['goal above the range', 'POST', '/api/servos/1/move', json, body({ goal: 12001 }), 400],
      ['goal as a string', 'POST', '/api/servos/1/move', json, body({ goal: '4000' }), 400],
      ['goal with a fraction', 'POST', '/api/servos/1/move', json, body({ goal: 4000.5 }), 400],
      ['goal far beyond 64 bits', 'POST', '/api/servos/1/move', json, '{"goal": 1e400}', 400],
      ['move without a goal', 'POST', '/api/servos/1/move', json, '{}', 400],
      ['misspelt field', 'POST', '/api/servos/1/move', json, body({ gaol: 4000 }), 400],
      ['field on a command that takes none', 'POST', '/api/servos/1/release', json, body({ goal: 4000 }), 400],
      ['parameter 0', 'POST', '/api/servos/1/params', json, body({ sc1: 0 }), 400],
      ['parameter 128', 'POST', '/api/servos/1/params', json, body({ sc2: 128 }), 400],
      ['parameters without a value', 'POST', '/api/servos/1/params', json, '{}', 400],
      ['sync without goals', 'POST', '/api/sync', json, '{}', 400],
      ['sync with no servo', 'POST', '/api/sync', json, body({ goals: {} }), 400],
      ['sync with id 40', 'POST', '/api/sync', json, body({ goals: { 1: 4000, 40: 4000 } }), 400],
      ['sync with a name for an id', 'POST', '/api/sync', json, body({ goals: { one: 4000 } }), 400],
      ['sync with a goal out of range', 'POST', '/api/sync', json, body({ goals: { 1: 4000, 2: 99999 } }), 400],
      ['sync of 23 servos', 'POST', '/api/sync', json, body({ goals: Object.fromEntries([...Array(23).keys()].map((id) => [id, 4000])) }), 400],
      // Servos and routes that do not exist.
      ['servo id 99', 'POST', '/api/servos/99/move', json, body({ goal: 4000 }), 404],
      ['servo not found by the scan', 'POST', '/api/servos/7/move', json, body({ goal: 4000 }), 404],
      ['sync naming a servo not found by the scan', 'POST', '/api/sync', json, body({ goals: { 1: 4000, 7: 4000 } }), 404],
      ['registers of servo 99', 'GET', '/api/servos/99/registers', {}, undefined, 404],
      ['unknown route', 'GET', '/api/nothing', {}, undefined, 404],
      ['unknown file', 'GET', '/nothing.js', {}, undefined, 404],
      ['command by GET', 'GET', '/api/servos/1/move', {}, undefined, 405],
      ['read by POST', 'POST', '/api/servos', json, '{}', 405],
      ['PUT', 'PUT', '/api/servos/1/move', json, body({ goal: 4000 }), 405],
      ['DELETE', 'DELETE', '/api/servos/1', {}, undefined, 405],
      // Paths that are not UTF-8: each once ended the process.
      ['unserved path with a byte that is not UTF-8', 'GET', '/x/%ff', {}, undefined, 404],
      ['servo route with a byte that is not UTF-8', 'GET', '/api/servos/%ff', {}, undefined, 404],
      ['path with a broken two-byte sequence', 'GET', '/x/%c3%28', {}, undefined, 404],
      ['command to a path that is not UTF-8', 'POST', '/%ff', json, '{}', 404],
      ['command to servo %ff', 'POST', '/api/servos/%ff/move', json, body({ goal: 4000 }), 404],
      // What a page of another site may send without reading the answer.
      ['read from another origin', 'GET', '/api/servos', { Origin: 'http://attacker.example' }, undefined, 403],
      ['no-cors read from another site', 'GET', '/api/servos', { 'Sec-Fetch-Site': 'cross-site', 'Sec-Fetch-Mode': 'no-cors' }, undefined, 403],
      ['stream from a page of the same site, another port', 'GET', '/api/events', { 'Sec-Fetch-Site': 'same-site', 'Sec-Fetch-Mode': 'cors' }, undefined, 403],
      // Bounds on the request itself.
      ['headers over 16 KB in all', 'GET', '/api/servos', Object.fromEntries([...Array(20).keys()].map((i) => [`X-Pad-${i}`, 'x'.repeat(1000)])), undefined, 431],
    ];
    const servos = async () => (await request(url, 'GET', '/api/servos')).json.servos;
    const positions = (list) => list.map(({ id, torque, goal, present, sc1, sc2 }) => ({ id, torque, goal, present, sc1, sc2 }));
    const initial = await servos();
    assert.deepEqual(initial.map((s) => s.id), [0, 1, 2, 3, 4, 5]);

    const failures = [];
    for (const [name, method, target, headers, payload, status] of cases) {
      const answer = await request(url, method, target, { headers: { Host: host, ...headers }, body: payload });
      const wellFormed = answer.json && typeof answer.json.error === 'string' && answer.json.error.length > 0 &&
        Array.isArray(answer.json.flags);
      // No answer tells internal details (an exception's text once went out in a header).
      const internal = Object.keys(answer.headers).some((h) => /exception/i.test(h));
      if (answer.status !== status || !wellFormed || internal || answer.headers['content-type'] !== 'application/json') {
        failures.push(`${name}: ${answer.status} ${answer.text}`);
      }
    }
    // What only raw bytes show: what follows a refused command on its connection
    // (a page of another site sends both in one go), and a command without a length.
    const inner = `POST /api/servos/1/move HTTP/1.1\r\nHost: ${host}\r\nContent-Type: application/json\r\n` +
      'Content-Length: 14\r\n\r\n{"goal": 9000}';
    const hold = (length) => `POST /api/servos/1/hold HTTP/1.1\r\nHost: ${host}\r\nContent-Type: application/json\r\n` +
      `Content-Length: ${length}\r\n\r\n`;
    const rangeOf = (ranges) => `GET /app.css HTTP/1.1\r\nHost: ${host}\r\nRange: ${ranges}\r\n\r\n`;
    const appCss = Buffer.byteLength((await request(url, 'GET', '/app.css')).text);
    const jsonError = (status) => (text) => {
      const [head, payload] = text.split('\r\n\r\n');
      return head.startsWith(`HTTP/1.1 ${status} `) && /\r\ncontent-type: application\/json\r\n/i.test(head) &&
        typeof JSON.parse(payload).error === 'string';
    };
    const whole = (text) => text.startsWith('HTTP/1.1 200 ') && !/content-range/i.test(text) &&
      new RegExp(`\r\ncontent-length: ${appCss}\r\n`, 'i').test(text);
    const rawCases = [
      ['a refused command carrying another', `POST /api/scan HTTP/1.1\r\nHost: ${host}\r\nOrigin: http://attacker.example\r\n` +
        `Content-Type: text/plain\r\nContent-Length: ${inner.length}\r\n\r\n`, inner, ['403']],
      ['command without a Content-Length', `POST /api/servos/1/release HTTP/1.1\r\nHost: ${host}\r\n` +
        'Content-Type: application/json\r\n\r\n', undefined, ['411']],
      // Not UTF-8, as raw bytes and in a HEAD request (which gets no body).
      ['a raw 0xFF byte in the path', `GET /x/\xff HTTP/1.1\r\nHost: ${host}\r\n\r\n`, undefined, jsonError(404)],
      ['HEAD of a path that is not UTF-8', `HEAD /x/%ff HTTP/1.1\r\nHost: ${host}\r\n\r\n`, undefined, ['404']],
      // A header quoted in the refusal: it once went out as a 500 naming the exception.
      ['a command from an Origin that is not UTF-8', `POST /api/servos/1/hold HTTP/1.1\r\nHost: ${host}\r\nOrigin: http://a\xff\r\n` +
        'Content-Type: application/json\r\nContent-Length: 0\r\n\r\n', undefined, jsonError(403)],
      // A Content-Length that is not digits once counted as 0, and the command ran.
      ['Content-Length: abc', hold('abc'), undefined, jsonError(400)],
      ['Content-Length: -1', hold('-1'), undefined, jsonError(400)],
      ['Content-Length: +0', hold('+0'), undefined, jsonError(400)],
      ['two Content-Lengths that differ', hold('0\r\nContent-Length: 2'), '{}', jsonError(400)],
      // Ranges are not served: the whole file, however many parts are asked for (once 139 MB for 8 KB).
      ['a Range of 2,600 parts', rangeOf(`bytes=0-${',0-'.repeat(2600)}`), undefined, whole],
      ['a Range beyond the end', rangeOf('bytes=999999-'), undefined, whole],
    ];
    for (const [name, head, payload, expected] of rawCases) {
      const text = await rawExchange(url, head, payload);
      const answered = [...text.matchAll(/HTTP\/1\.1 (\d{3}) /g)].map((match) => match[1]);
      const ok = typeof expected === 'function' ? answered.length === 1 && expected(text) : answered.join() === expected.join();
      if (!ok || /exception/i.test(text.split('\r\n\r\n')[0])) failures.push(`${name}: ${text.slice(0, 400)}`);
    }
    assert.deepEqual(failures, []);
    assert.deepEqual(positions(await servos()), positions(initial), 'a refused request changed a servo');

    // The same commands sent as the page sends them go through.
    for (const [target, payload] of [['/api/servos/1/move', { goal: 4000 }], ['/api/servos/2/params', { sc1: 50, sc2: 60 }],
      ['/api/sync', { goals: { 3: 5000, 4: 6000 } }]]) {
      const answer = await post(url, target, payload);
      assert.equal(answer.status, 200, `${target}: ${answer.text}`);
    }
    const alias = await request(url, 'POST', '/api/servos/5/hold', {
      headers: { Host: `localhost:${server.port}`, Origin: `http://localhost:${server.port}`, 'Content-Type': 'application/json; charset=utf-8' },
      body: '',
    });
    assert.equal(alias.status, 200, alias.text);
    const after = await until('servos 1, 3 and 4 arrive', async () => {
      const list = await servos();
      const byId = Object.fromEntries(list.map((s) => [s.id, s]));
      return [[1, 4000], [3, 5000], [4, 6000]].every(([id, goal]) => byId[id].torque && byId[id].goal === goal &&
        Math.abs(byId[id].present - goal) <= 10) && byId;
    });
    assert.equal(after[2].sc1, 50);
    assert.equal(after[2].sc2, 60);
    assert.equal(after[5].torque, true);
    assert.equal(after[0].torque, false);
  });

  test('serves the page, its libraries and their licences', async () => {
    const page = await request(server.url, 'GET', '/');
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    assert.match(page.headers['content-security-policy'], /frame-ancestors 'none'/);
    for (const [file, type] of [['/app.js', /javascript/], ['/uPlot.iife.min.js', /javascript/], ['/app.css', /css/],
      ['/uPlot.min.css', /css/]]) {
      assert.match(page.text, new RegExp(file.replace(/\./g, '\\.')), `the page does not load ${file}`);
      const asset = await request(server.url, 'GET', file);
      assert.equal(asset.status, 200, file);
      assert.match(asset.headers['content-type'], type, file);
    }
    const licences = await request(server.url, 'GET', '/licenses.txt');
    for (const name of ['uPlot', 'Boost Software License', 'nlohmann/json']) assert.match(licences.text, new RegExp(name));
    assert.match(licences.text, /Permission is hereby granted/);
  });

  test('a register table as zavctl read shows it', async () => {
    const answer = await request(server.url, 'GET', '/api/servos/1/registers');
    assert.equal(answer.status, 200, answer.text);
    const rows = Object.fromEntries(answer.json.registers.map((r) => [r.name, r]));
    assert.deepEqual(Object.keys(rows), ['id', 'torque_enable', 'goal_position', 'sc2_value', 'sc1_value',
      'present_position', 'sc3_value', 'sc4_value']);
    assert.equal(rows.id.value, 1);
    assert.equal(rows.goal_position.value, 4000);
    assert.equal(rows.goal_position.raw, 'A0 0F');
  });
});

describe('the serve process', LIMIT, () => {
  let sim;
  let first;
  before(async () => {
    sim = await new Simulator(['--ids', '1,2']).ready();
    first = await startServe(['--port', sim.link]);
  });
  after(async () => {
    await first.stop();
    await sim.stop();
  });

  test('a second serve on the same device or the same HTTP port is refused with a message', async () => {
    // Each must exit with a message; one still running after the deadline has taken the port or device.
    const exitOf = async (program) => {
      let timer;
      const deadline = new Promise((resolve) => (timer = setTimeout(resolve, 30000, { running: true })));
      const exit = await Promise.race([program.exited, deadline]);
      clearTimeout(timer);
      if (exit.running) await program.stop();
      return exit;
    };
    const sameDevice = new Program([...zavctlCommand, '--port', sim.link, 'serve', '--http-port', '0']);
    assert.equal((await exitOf(sameDevice)).code, 3, sameDevice.out);
    assert.match(sameDevice.err, /cannot open .*held by another program/);
    const samePort = new Program([...zavctlCommand, '--sim', 'serve', '--http-port', String(first.port)]);
    assert.equal((await exitOf(samePort)).code, 3, samePort.out);
    assert.match(samePort.err, /cannot listen on 127\.0\.0\.1 port \d+: another program/);
    // The first server still answers for the device it holds.
    const answer = await request(first.url, 'GET', '/api/servos');
    assert.deepEqual(answer.json.servos.map((s) => s.id), [1, 2]);
  });

  test('with the most pages open it still answers, and refuses one stream more', async () => {
    const open = () => openStream(first.url);
    const streams = await Promise.all([...Array(16)].map(open));
    assert.deepEqual(streams.map((r) => r.statusCode), Array(16).fill(200));
    const refused = await open();
    refused.resume();
    assert.equal(refused.statusCode, 503);
    const started = Date.now();
    assert.equal((await request(first.url, 'GET', '/api/servos')).status, 200);
    assert.equal((await request(first.url, 'GET', '/')).status, 200);
    assert.ok(Date.now() - started < 5000, `answering took ${Date.now() - started} ms`);
    for (const res of streams) res.destroy();
    // Closed streams make room again.
    await until('a stream is accepted again', async () => {
      const res = await open();
      res.destroy();
      return res.statusCode === 200;
    });
  });

  test('streams updates and stops within two seconds of SIGTERM, whatever its clients do', async () => {
    const events = [];
    let ended = false;
    const stream = http.get(new URL('/api/events', first.url), { agent: false }, (res) => {
      assert.equal(res.headers['content-type'], 'text/event-stream');
      res.setEncoding('utf8');
      res.on('data', (d) => events.push(...d.split('\n').filter((l) => l.startsWith('data: '))));
      res.on('end', () => (ended = true));
      res.on('error', () => (ended = true));
    });
    stream.on('error', () => (ended = true));
    await until('three updates', () => events.length >= 3);
    const update = JSON.parse(events.at(-1).slice(6));
    assert.deepEqual(update.servos.map((s) => s.id), [1, 2]);
    assert.ok(JSON.parse(events[1].slice(6)).seq > JSON.parse(events[0].slice(6)).seq);

    // An idle keep-alive connection, as a browser leaves one.
    const agent = new http.Agent({ keepAlive: true });
    await new Promise((resolve, reject) => http.get(new URL('/api/servos', first.url), { agent }, (res) => {
      res.resume();
      res.on('end', resolve);
    }).on('error', reject));

    // Clients in the middle of sending a request, a byte a second.
    const slow = drip(first.url, 8);
    await until('the slow clients have started', () => slow.clients.every((c) => c.sent >= 2), 20000);

    const stopped = await first.stop('SIGTERM');
    agent.destroy();
    slow.stop();
    assert.equal(stopped.code, 0, first.err);
    assert.ok(stopped.ms < 2000, `stopping took ${stopped.ms} ms`);
    await until('the event stream ends', () => ended, 5000);
  });
});

describe('under attack', LIMIT, () => {
  let server;
  before(async () => {
    server = await startServe(['--sim']);
  });
  after(async () => {
    await server.stop();
  });

  test('a Release from the page is served within 1 s while slow clients and streams hold every slot', async () => {
    // 16 streams and 64 clients that send a byte a second: more than the server's 64 slots.
    const streams = await Promise.all([...Array(16)].map(() => openStream(server.url)));
    assert.deepEqual(streams.map((r) => r.statusCode), Array(16).fill(200));
    const slow = drip(server.url, 64);
    await until('every slow client has sent two bytes', () => slow.clients.every((c) => c.sent >= 2 || !c.open), 20000);
    assert.ok(slow.open() >= 40, `only ${slow.open()} slow clients are still connected`);

    const started = Date.now();
    const released = await post(server.url, '/api/servos/1/release', {});
    const took = Date.now() - started;
    assert.equal(released.status, 200, released.text);
    assert.equal(released.json.servos.find((s) => s.id === 1).torque, false);
    assert.ok(took < 1000, `the release took ${took} ms`);
    assert.ok(slow.open() >= 40, `only ${slow.open()} slow clients were connected during the release`);

    // The streams still flow, and each slow client is answered 408 and closed
    // once its request is overdue (5 s), unless it was given up for a newer one.
    const counts = streams.map((r) => r.events.length);
    await until('every stream has a new update', () => streams.every((r, i) => r.events.length > counts[i]));
    const ended = await Promise.all(slow.clients.map((c) => c.closed));
    streams.forEach((r) => r.destroy());
    const timedOut = ended.filter((c) => c.text.startsWith('HTTP/1.1 408 '));
    const givenUp = ended.filter((c) => c.text === '');
    assert.equal(timedOut.length + givenUp.length, 64, ended.map((c) => c.text.split('\r\n')[0]).join(', '));
    assert.ok(givenUp.length <= 17, `${givenUp.length} slow clients were dropped to make room`);
    for (const c of timedOut) assert.ok(c.closedAt - c.openedAt < 15000, `a slow client lasted ${c.closedAt - c.openedAt} ms`);
  });

  test('a flood of headers leaves the process small', async () => {
    const pid = server.child.pid;
    let peak = residentMB(pid);
    const sampler = setInterval(() => (peak = Math.max(peak, residentMB(pid))), 20);
    // Four clients, each trying to send 40 MB of headers (once 1.3 GB of memory, never given back).
    const floods = await Promise.all([...Array(4)].map(() => floodHeaders(server.url, 40 * 2 ** 20)));
    clearInterval(sampler);
    peak = Math.max(peak, residentMB(pid));
    // The server cut each one short (its 431 may be lost: a client that goes
    // on sending gets the connection reset under it).
    for (const f of floods) assert.ok(f.sent < 2 ** 20, `a client sent ${f.sent} bytes of headers`);
    assert.ok(peak < 64, `the server grew to ${peak.toFixed(1)} MB`);
    assert.equal((await request(server.url, 'GET', '/api/servos')).status, 200);
  });
});

describe('beyond loopback', LIMIT, () => {
  let server;
  let token;
  before(async () => {
    server = await startServe(['--sim'], ['--listen', '0.0.0.0']);
    token = server.token;
  });
  after(async () => {
    await server.stop();
  });

  test('prints an address with a random token, and serves nothing but the sign-in page without it', async () => {
    assert.match(token ?? '', /^[0-9a-f]{32}$/, server.out);
    const base = `http://127.0.0.1:${server.port}/`;
    const json = { 'Content-Type': 'application/json' };
    const bearer = (value) => ({ Authorization: `Bearer ${value}` });
    const cases = [
      // [name, method, target, headers, body, status, type]
      ['servo list', 'GET', '/api/servos', {}, undefined, 401, 'application/json'],
      ['event stream', 'GET', '/api/events', {}, undefined, 401, 'application/json'],
      ['script', 'GET', '/app.js', {}, undefined, 401, 'application/json'],
      ['licences', 'GET', '/licenses.txt', {}, undefined, 401, 'application/json'],
      ['a command', 'POST', '/api/servos/1/hold', json, '{}', 401, 'application/json'],
      ['a command to an unknown servo', 'POST', '/api/servos/99/hold', json, '{}', 401, 'application/json'],
      ['an unknown path', 'GET', '/nothing', {}, undefined, 401, 'application/json'],
      ['the page', 'GET', '/', {}, undefined, 401, 'text/html; charset=utf-8'],
      ['a wrong token', 'GET', '/api/servos', bearer('0'.repeat(32)), undefined, 401, 'application/json'],
      ['the token cut short', 'GET', '/api/servos', bearer(token.slice(0, 31)), undefined, 401, 'application/json'],
      ['the token as Basic', 'GET', '/api/servos', { Authorization: `Basic ${token}` }, undefined, 401, 'application/json'],
      ["another port's cookie", 'GET', '/api/servos', { Cookie: `zavctl_token_1=${token}` }, undefined, 401, 'application/json'],
      ['a wrong token in the address', 'GET', '/?token=0123456789abcdef0123456789abcdef', {}, undefined, 401, 'text/html; charset=utf-8'],
      ['a foreign Host even with the token', 'GET', '/api/servos', { ...bearer(token), Host: `attacker.example:${server.port}` }, undefined, 403, 'application/json'],
      // With the token.
      ['servo list with the token', 'GET', '/api/servos', bearer(token), undefined, 200, 'application/json'],
      ['the page with the token', 'GET', '/', bearer(token), undefined, 200, 'text/html; charset=utf-8'],
      ['a scan with the token', 'POST', '/api/scan', { ...json, ...bearer(token) }, '{}', 200, 'application/json'],
      ['the cookie', 'GET', '/api/servos', { Cookie: `a=b; zavctl_token_${server.port}=${token}; c=d` }, undefined, 200, 'application/json'],
    ];
    const failures = [];
    for (const [name, method, target, headers, body, status, type] of cases) {
      const answer = await request(base, method, target, { headers, body });
      const challenge = status !== 401 || answer.headers['www-authenticate'] === 'Bearer realm="zavctl"';
      const cookie = answer.headers['set-cookie'];
      if (answer.status !== status || answer.headers['content-type'] !== type || !challenge || cookie) {
        failures.push(`${name}: ${answer.status} ${answer.headers['content-type']} ${answer.text.slice(0, 200)}`);
      }
    }
    assert.deepEqual(failures, []);
    const page = await request(base, 'GET', '/');
    assert.match(page.text, /<form method="get" action="\/">/);
    assert.match(page.headers['content-security-policy'], /form-action 'self'/);
    // Nothing refused moved a servo.
    const servos = (await request(base, 'GET', '/api/servos', { headers: bearer(token) })).json.servos;
    assert.equal(servos.find((s) => s.id === 1).torque, false);
  });

  test('the address with the token signs a browser in with an HttpOnly, SameSite=Strict cookie', async () => {
    const base = `http://127.0.0.1:${server.port}/`;
    const signIn = await request(base, 'GET', `/?token=${token}`);
    assert.equal(signIn.status, 200);
    assert.equal(signIn.headers['set-cookie']?.[0], `zavctl_token_${server.port}=${token}; Path=/; HttpOnly; SameSite=Strict`);
    assert.match(signIn.text, /<meta http-equiv="refresh" content="0; url=\/">/);
    const cookie = { Cookie: signIn.headers['set-cookie'][0].split(';')[0] };
    const held = await request(base, 'POST', '/api/servos/2/hold', {
      headers: { ...cookie, 'Content-Type': 'application/json', Origin: base.slice(0, -1) }, body: '',
    });
    assert.equal(held.status, 200, held.text);
    assert.equal(held.json.servos.find((s) => s.id === 2).torque, true);
  });

  test('a client beyond loopback holds at most 16 connections, while the page is served', async (t) => {
    const address = Object.values(networkInterfaces()).flat().find((a) => a.family === 'IPv4' && !a.internal)?.address;
    if (!address) return t.skip('this machine has no address beyond loopback');
    const slow = drip(`http://${address}:${server.port}/`, 30);
    await until('every slow client has sent two bytes', () => slow.clients.every((c) => c.sent >= 2 || !c.open), 20000);
    try {
      assert.equal(slow.open(), 16);
      // The others were given up to make room, without an answer.
      assert.equal(slow.clients.filter((c) => !c.open && c.text === '').length, 14);
      const answer = await request(`http://127.0.0.1:${server.port}/`, 'GET', '/api/servos', {
        headers: { Authorization: `Bearer ${token}` }, timeoutMs: 1000,
      });
      assert.equal(answer.status, 200);
    } finally {
      slow.stop();
    }
  });

  test('a token of its own, from --token or ZAVCTL_TOKEN; a weak one is refused', async () => {
    const given = await startServe(['--sim'], ['--listen', '0.0.0.0', '--token', 'a-token.of~its_own-1234']);
    try {
      assert.equal(given.token, 'a-token.of~its_own-1234');
      const answer = await request(`http://127.0.0.1:${given.port}/`, 'GET', '/api/servos', {
        headers: { Authorization: 'Bearer a-token.of~its_own-1234' },
      });
      assert.equal(answer.status, 200);
    } finally {
      await given.stop();
    }
    process.env.ZAVCTL_TOKEN = 'from-the-environment-0123';
    const fromEnvironment = await startServe(['--sim']).finally(() => delete process.env.ZAVCTL_TOKEN);
    try {
      // On loopback too, once a token is given.
      assert.equal(fromEnvironment.token, 'from-the-environment-0123');
      assert.equal((await request(fromEnvironment.url, 'GET', '/api/servos')).status, 401);
    } finally {
      await fromEnvironment.stop();
    }
    const weak = new Program([...zavctlCommand, '--sim', 'serve', '--http-port', '0', '--token', 'short']);
    assert.equal((await weak.exited).code, 2);
    assert.match(weak.err, /at least 16 characters/);
  });
});
