// A loopback S3 peer for tests. s3rver checks no SigV4 signature, so every request first passes
// this gate: it recomputes the signature with the independent aws4 signer over the headers the
// request says it signed, checks x-amz-content-sha256 against the body, and answers 403
// SignatureDoesNotMatch on any difference. Signed requests then go to s3rver, or, with
// "memory": true, to a small in-memory store that keeps keys exactly as sent ("//", "..").
//
// Usage: node gate.js '<json options>'; prints "READY <port>" once listening.
// Options: buckets, access_key, secret, session_token, region, memory, directory, container_token, port.
// Unsigned admin routes under /__gate/ let tests put, read and count objects and inject faults.
'use strict';
const http = require('http');
const crypto = require('crypto');
const aws4 = require('aws4');

const opts = JSON.parse(process.argv[2] || '{}');
const buckets = new Set(opts.buckets || ['b']);
const creds = {accessKeyId: opts.access_key || 'AKIDTEST', secretAccessKey: opts.secret || 'gate-secret'};
if (opts.session_token) creds.sessionToken = opts.session_token;
const region = opts.region || 'us-east-1';

const stats = {};
let faults = [];            // [{status, code}] answered to the next requests, in order
let cutAfter = null;        // the next object GET answers this many bytes, then drops the connection
let holdAfter = null;       // the next object GET answers this many bytes and the next PUT is read
                            // no further than its first piece; then nothing more (a peer that hangs)
let truncateWithoutToken = false;
const memory = new Map();   // "bucket/key" -> Buffer
let backend = null;         // {port} of s3rver

// In slices: one update of more than 2 GiB is refused by node.
const sha256 = b => {
  const h = crypto.createHash('sha256');
  for (let i = 0; i < b.length; i += 1 << 30) h.update(b.subarray(i, i + (1 << 30)));
  return h.digest('hex');
};
const xmlEscape = s => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

function sendError(res, status, code, message) {
  const body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code>` +
      `<Message>${xmlEscape(message)}</Message><RequestId>gate-1</RequestId></Error>`;
  res.writeHead(status, {'Content-Type': 'application/xml', 'x-amz-request-id': 'gate-1'});
  res.end(body);
}

// The reason the request's signature is wrong, or null.
function checkSignature(req, bodyHash) {
  const auth = req.headers['authorization'] || '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return 'malformed or missing Authorization header';
  const [, keyId, date, reqRegion, signedList, signature] = m;
  if (keyId !== creds.accessKeyId) return 'unknown access key';
  if (reqRegion !== region) return 'wrong region';
  const signed = signedList.split(';');
  for (const need of ['host', 'x-amz-content-sha256', 'x-amz-date']) {
    if (!signed.includes(need)) return `${need} is not signed`;
  }
  if (creds.sessionToken) {
    if (!signed.includes('x-amz-security-token')) return 'the session token is not signed';
    if (req.headers['x-amz-security-token'] !== creds.sessionToken) return 'wrong session token';
  }
  if (req.headers['x-amz-content-sha256'] !== bodyHash) return 'x-amz-content-sha256 does not match the body';
  if ((req.headers['x-amz-date'] || '').slice(0, 8) !== date) return 'date and credential scope differ';
  if (req.headers['expect']) return 'Expect header sent';
  const headers = {};
  for (const name of signed) {
    if (req.headers[name] === undefined) return `signed header ${name} is missing`;
    headers[name] = req.headers[name];
  }
  const signer = new aws4.RequestSigner({service: 's3', region, method: req.method, host: req.headers.host,
                                         path: req.url, headers, doNotModifyHeaders: true}, creds);
  signer.datetime = req.headers['x-amz-date'];  // the request's own time, not ours
  const want = /Signature=([0-9a-f]{64})/.exec(signer.sign().headers.Authorization)[1];
  return want === signature ? null : 'signature differs';
}

function rawKeyOf(url) {
  // "/bucket/key..." without the query; keys stay percent-decoded per segment only.
  const path = url.split('?')[0];
  const rest = path.slice(1);
  const slash = rest.indexOf('/');
  const bucket = decodeURIComponent(slash < 0 ? rest : rest.slice(0, slash));
  const key = slash < 0 ? null : rest.slice(slash + 1).split('/').map(decodeURIComponent).join('/');
  return {bucket, key};
}

function memoryServe(req, res, body) {
  const {bucket, key} = rawKeyOf(req.url);
  if (!buckets.has(bucket)) return sendError(res, 404, 'NoSuchBucket', 'The specified bucket does not exist');
  const query = new URL(req.url, 'http://x').searchParams;
  if (key === null || key === '') {
    if (req.method === 'HEAD') { res.writeHead(200); return res.end(); }
    if (req.method === 'GET' && query.get('list-type') === '2') return memoryList(res, bucket, query);
    return sendError(res, 400, 'NotImplemented', 'bucket operation not served');
  }
  const id = bucket + '/' + key;
  if (req.method === 'PUT') { memory.set(id, body); res.writeHead(200, {ETag: '"' + sha256(body) + '"'}); return res.end(); }
  if (req.method === 'DELETE') { memory.delete(id); res.writeHead(204); return res.end(); }
  if (req.method === 'GET' || req.method === 'HEAD') {
    if (!memory.has(id)) return sendError(res, 404, 'NoSuchKey', 'The specified key does not exist.');
    return sendObject(res, memory.get(id), req.method === 'HEAD');
  }
  return sendError(res, 405, 'MethodNotAllowed', 'method not allowed');
}

function memoryList(res, bucket, query) {
  const prefix = query.get('prefix') || '';
  const maxKeys = Number(query.get('max-keys') || 1000);
  const start = query.get('continuation-token') ? Buffer.from(query.get('continuation-token'), 'base64').toString() : '';
  const keys = [...memory.keys()].filter(k => k.startsWith(bucket + '/'))
      .map(k => k.slice(bucket.length + 1)).filter(k => k.startsWith(prefix) && k > start).sort();
  const page = keys.slice(0, maxKeys);
  const truncated = keys.length > page.length;
  let xml = '<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">' +
      `<Name>${xmlEscape(bucket)}</Name><Prefix>${xmlEscape(prefix)}</Prefix><KeyCount>${page.length}</KeyCount>` +
      `<MaxKeys>${maxKeys}</MaxKeys><IsTruncated>${truncated || truncateWithoutToken}</IsTruncated>`;
  if (truncated && !truncateWithoutToken) {
    xml += `<NextContinuationToken>${Buffer.from(page[page.length - 1]).toString('base64')}</NextContinuationToken>`;
  }
  for (const k of page) xml += `<Contents><Key>${xmlEscape(k)}</Key><Size>${memory.get(bucket + '/' + k).length}</Size></Contents>`;
  xml += '</ListBucketResult>';
  res.writeHead(200, {'Content-Type': 'application/xml'});
  res.end(xml);
}

function sendObject(res, data, headOnly) {
  res.writeHead(200, {'Content-Length': data.length, 'Content-Type': 'application/octet-stream'});
  if (headOnly) return res.end();
  if (holdAfter !== null) {
    const n = holdAfter;
    holdAfter = null;
    stats.held = (stats.held || 0) + 1;
    return res.write(data.subarray(0, n));
  }
  if (cutAfter !== null) {
    const n = cutAfter;
    cutAfter = null;
    res.write(data.subarray(0, n));
    return setTimeout(() => res.socket.destroy(), 50);
  }
  res.end(data);
}

function forward(req, res, body) {
  // s3rver knows only its own account; it does not check v4 signatures.
  const headers = Object.assign({}, req.headers);
  headers.authorization = headers.authorization.replace(/Credential=[^/]+\//, 'Credential=S3RVER/');
  const isObjectGet = req.method === 'GET' && rawKeyOf(req.url).key;
  const up = http.request({host: '127.0.0.1', port: backend.port, method: req.method, path: req.url, headers}, upRes => {
    if (isObjectGet && (cutAfter !== null || holdAfter !== null) && upRes.statusCode === 200) {
      const chunks = [];
      upRes.on('data', c => chunks.push(c));
      upRes.on('end', () => sendObject(res, Buffer.concat(chunks), false));
      return;
    }
    res.writeHead(upRes.statusCode, upRes.headers);
    upRes.pipe(res);
  });
  up.on('error', e => sendError(res, 502, 'BadGateway', e.message));
  up.end(body);
}

// Signs a request of the gate's own (an "other client") and hands it to the store.
function ownRequest(method, bucket, key, body, done) {
  const path = '/' + encodeURIComponent(bucket) + '/' + key.split('/').map(encodeURIComponent).join('/');
  if (opts.memory) {
    if (method === 'PUT') memory.set(bucket + '/' + key, body);
    const data = memory.get(bucket + '/' + key);
    return done(data === undefined ? 404 : 200, data || Buffer.alloc(0));
  }
  const signed = aws4.sign({service: 's3', region, method, host: `127.0.0.1:${backend.port}`, path, body,
                            headers: {'Content-Type': 'application/octet-stream', 'X-Amz-Content-Sha256': sha256(body)}},
                           {accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER'});
  const up = http.request({host: '127.0.0.1', port: backend.port, method, path: signed.path, headers: signed.headers}, r => {
    const chunks = [];
    r.on('data', c => chunks.push(c));
    r.on('end', () => done(r.statusCode, Buffer.concat(chunks)));
  });
  up.on('error', () => done(502, Buffer.alloc(0)));
  up.end(body);
}

// An object read by another client, streamed from s3rver as it arrives.
function streamObject(bucket, key, res) {
  const path = '/' + encodeURIComponent(bucket) + '/' + key.split('/').map(encodeURIComponent).join('/');
  const signed = aws4.sign({service: 's3', region, method: 'GET', host: `127.0.0.1:${backend.port}`, path},
                           {accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER'});
  const up = http.request({host: '127.0.0.1', port: backend.port, method: 'GET', path: signed.path, headers: signed.headers}, r => {
    res.writeHead(r.statusCode, {'Content-Type': 'application/octet-stream'});
    r.pipe(res);
  });
  up.on('error', e => { res.writeHead(502); res.end(e.message); });
  up.end();
}

function admin(req, res, body) {
  const url = new URL(req.url, 'http://x');
  const q = url.searchParams;
  const bucket = q.get('bucket') || [...buckets][0];
  const reply = (status, data, type) => { res.writeHead(status, {'Content-Type': type || 'text/plain'}); res.end(data); };
  switch (url.pathname) {
    case '/__gate/container-credentials':
      // A container credentials endpoint handing out the gate's own credentials.
      if (!opts.container_token || req.headers['authorization'] !== opts.container_token) return reply(401, 'unauthorized');
      stats.credentials = (stats.credentials || 0) + 1;
      return reply(200, JSON.stringify({AccessKeyId: creds.accessKeyId, SecretAccessKey: creds.secretAccessKey,
                                        Token: creds.sessionToken, Expiration: new Date(Date.now() + 3600e3).toISOString()}),
                   'application/json');
    case '/__gate/stats': return reply(200, JSON.stringify(stats), 'application/json');
    case '/__gate/reset': for (const k of Object.keys(stats)) delete stats[k]; faults = []; cutAfter = null; holdAfter = null; return reply(200, 'ok');
    case '/__gate/object':
      if (req.method === 'GET' && !opts.memory) return streamObject(bucket, q.get('key'), res);
      return ownRequest(req.method === 'PUT' ? 'PUT' : 'GET', bucket, q.get('key'), body, (status, data) => reply(status, data));
    case '/__gate/bulk': {
      // count small objects "<prefix><i>.txt" holding "<i>"
      const count = Number(q.get('count'));
      let left = count, failed = 0;
      const next = i => {
        if (i >= count) return;
        ownRequest('PUT', bucket, `${q.get('prefix')}${i}.txt`, Buffer.from(String(i)), status => {
          if (status !== 200) failed++;
          if (--left === 0) reply(failed ? 500 : 200, `put ${count - failed}`);
          next(i + 8);
        });
      };
      for (let i = 0; i < Math.min(8, count); i++) next(i);
      return;
    }
    case '/__gate/fail':
      for (let i = 0; i < Number(q.get('count') || 1); i++) faults.push({status: Number(q.get('status') || 503), code: q.get('code') || 'ServiceUnavailable'});
      return reply(200, 'ok');
    case '/__gate/upload':
      // A pre-signed PUT (its signature rides in the query): the body is stored under `key`.
      if (req.method !== 'PUT') return reply(405, 'PUT only');
      stats.upload = (stats.upload || 0) + 1;
      if (req.headers['transfer-encoding'] === 'chunked') stats.chunked_upload = (stats.chunked_upload || 0) + 1;
      if (req.headers['content-type']) stats['upload_type ' + req.headers['content-type']] = 1;
      return ownRequest('PUT', bucket, q.get('key'), body, status => reply(status === 200 ? 200 : 500, ''));
    case '/__gate/hold': holdAfter = Number(q.get('bytes') || 0); return reply(200, 'ok');
    case '/__gate/cut': cutAfter = Number(q.get('bytes') || 0); return reply(200, 'ok');
    case '/__gate/truncate-without-token': truncateWithoutToken = q.get('on') !== '0'; return reply(200, 'ok');
    default: return reply(404, 'no such admin route');
  }
}

function serve(req, res) {
  const chunks = [];
  // Hashed as it arrives: one update of a body over 2 GiB is refused by node.
  const hash = crypto.createHash('sha256');
  let held = false;
  req.on('data', c => {
    if (held) return;
    if (holdAfter !== null && req.method === 'PUT' && !req.url.startsWith('/__gate/')) {
      holdAfter = null;
      held = true;
      stats.held = (stats.held || 0) + 1;
      return req.pause();
    }
    chunks.push(c);
    hash.update(c);
  });
  req.on('end', () => {
    if (held) return;
    const body = Buffer.concat(chunks);
    if (req.url.startsWith('/__gate/')) return admin(req, res, body);
    const why = checkSignature(req, hash.digest('hex'));
    if (why) {
      stats.rejected = (stats.rejected || 0) + 1;
      return sendError(res, 403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided: ' + why);
    }
    stats[req.method] = (stats[req.method] || 0) + 1;
    if (faults.length) {
      const f = faults.shift();
      return sendError(res, f.status, f.code, 'injected fault');
    }
    if (opts.memory) return memoryServe(req, res, body);
    forward(req, res, body);
  });
}

async function main() {
  if (!opts.memory) {
    const S3rver = require('s3rver');
    const server = new S3rver({port: 0, address: '127.0.0.1', silent: true, directory: opts.directory,
                               configureBuckets: [...buckets].map(name => ({name}))});
    backend = await server.run();
  }
  const gate = http.createServer(serve);
  // A restarted peer comes back on the port its clients know.
  gate.listen(opts.port || 0, '127.0.0.1', () => process.stdout.write(`READY ${gate.address().port}\n`));
  // Ends with its parent: the test closes stdin or dies.
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('close', () => process.exit(0));
  process.stdin.resume();
}

main().catch(e => { process.stderr.write(String(e && e.stack || e) + '\n'); process.exit(1); });
