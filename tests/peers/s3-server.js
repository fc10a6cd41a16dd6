'use strict';
// s3-server.js --directory DIR --port PORT --bucket NAME --access-key KEY
//              --secret-key SECRET --region REGION
// Runs s3rver on 127.0.0.1 with one bucket and one key pair. s3rver accepts
// any Signature Version 4 request, so every signed request is checked here
// first with the independent signer and refused with SignatureDoesNotMatch
// when it differs: a client that signs wrongly fails its tests.
//
// GET /_selvarinth/requests answers the requests seen so far as JSON
// ({method, path, query, length}), so tests can check what went on the
// wire (a multipart upload, its part sizes, an abort).
const S3rver = require('s3rver');
const AWSAccount = require('s3rver/lib/models/account');
const S3Error = require('s3rver/lib/models/error');
const { parseQuery, parseAmzDate, signHeaders, presign } = require('./sigv4');

function args(argv) {
  const out = {};
  for (let i = 2; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || argv[i + 1] === undefined) throw new Error(`bad argument ${argv[i]}`);
    out[argv[i].slice(2)] = argv[i + 1];
  }
  for (const need of ['directory', 'port', 'bucket', 'access-key', 'secret-key', 'region']) {
    if (!out[need]) throw new Error(`missing --${need}`);
  }
  return out;
}

function mismatch(detail) {
  return new S3Error('SignatureDoesNotMatch', `The request signature we calculated does not match the signature you provided (${detail}).`);
}

function verifier(creds) {
  return async function verifySignature(ctx, next) {
    const raw = ctx.req.url;
    const q = raw.indexOf('?');
    const path = q < 0 ? raw : raw.slice(0, q);
    const query = parseQuery(q < 0 ? '' : raw.slice(q + 1));
    const host = ctx.get('host');
    const auth = ctx.get('authorization');
    if (auth.startsWith('AWS4-HMAC-SHA256 ')) {
      const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, ?SignedHeaders=([a-z0-9;-]+), ?Signature=([0-9a-f]{64})$/.exec(auth);
      if (!m) throw mismatch('malformed authorization');
      if (m[1] !== creds.accessKey) throw new S3Error('InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.');
      const date = parseAmzDate(ctx.get('x-amz-date'));
      if (!date) throw mismatch('bad x-amz-date');
      const headers = {};
      for (const name of m[4].split(';')) {
        if (name === 'host' || name === 'x-amz-content-sha256') continue;
        headers[name] = ctx.get(name);
      }
      const want = await signHeaders(
        creds,
        { method: ctx.method, host, path, query, headers, payloadHash: ctx.get('x-amz-content-sha256') },
        date,
      );
      if (want.signedHeaders !== m[4] || want.signature !== m[5]) throw mismatch(`${m[4]} ${m[5]}`);
    } else if (query['X-Amz-Signature'] !== undefined) {
      const date = parseAmzDate(query['X-Amz-Date']);
      if (!date) throw mismatch('bad X-Amz-Date');
      const rest = { ...query };
      for (const name of Object.keys(rest)) if (name.startsWith('X-Amz-')) delete rest[name];
      const want = await presign(creds, { method: ctx.method, host, path, query: rest }, date, Number(query['X-Amz-Expires']));
      for (const name of Object.keys(want)) {
        if (want[name] !== query[name]) throw mismatch(`${name}`);
      }
    }
    return next();
  };
}

const kMaxLog = 100000;

function recorder(log) {
  return async function recordRequest(ctx, next) {
    const raw = ctx.req.url;
    if (ctx.method === 'GET' && raw === '/_selvarinth/requests') {
      ctx.type = 'application/json';
      ctx.body = JSON.stringify(log);
      return;
    }
    const q = raw.indexOf('?');
    if (log.length < kMaxLog) {
      log.push({
        method: ctx.method,
        path: q < 0 ? raw : raw.slice(0, q),
        query: q < 0 ? '' : raw.slice(q + 1),
        length: Number(ctx.get('content-length') || 0),
      });
    }
    return next();
  };
}

async function main() {
  const a = args(process.argv);
  const creds = { accessKey: a['access-key'], secretKey: a['secret-key'], region: a.region };
  AWSAccount.DUMMY_ACCOUNT.createKeyPair(creds.accessKey, creds.secretKey);
  const server = new S3rver({
    address: '127.0.0.1',
    port: Number(a.port),
    directory: a.directory,
    silent: true,
    // Lets tests reach the bucket as <bucket>.s3.localhost:PORT too.
    serviceEndpoint: 'localhost',
    configureBuckets: [{ name: a.bucket, configs: [] }],
  });
  // Before s3rver's own middleware, so refused requests never reach it; it
  // still renders the error as S3 XML.
  server.middleware.unshift(recorder([]), verifier(creds));
  const { address, port } = await server.run();
  process.stdout.write(`s3-server listening on ${address}:${port}\n`);
  const stop = () => server.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch(err => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + '\n');
  process.exit(1);
});
