// tus-js-client (the protocol's reference client) against our tus server:
// an upload cut off midway and resumed by a new client object, a parallel
// upload stitched together by concatenation, and a creation for another
// tenant refused.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import tus from 'tus-js-client';
import { startServer } from './server.mjs';

const tenant = '6f1c2a8e-3b4d-4e5f-8a9b-0c1d2e3f4a5b';
let work;
let server;

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'selvarinth-tus-interop-'));
  server = await startServer({ dir: path.join(work, 'uploads'), owner: tenant });
});

after(async () => {
  await server?.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

function sourceFile(name, bytes) {
  const file = path.join(work, name);
  const fd = fs.openSync(file, 'w');
  for (let left = bytes; left > 0; left -= 1 << 20) fs.writeSync(fd, randomBytes(Math.min(left, 1 << 20)));
  fs.closeSync(fd);
  return file;
}

const sha256 = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const idOf = (url) => url.slice(url.lastIndexOf('/') + 1);

// Runs `upload` to its end; resolves with it, rejects with its error.
function run(upload) {
  return new Promise((resolve, reject) => {
    upload.options.onSuccess = () => resolve(upload);
    upload.options.onError = reject;
    upload.start();
  });
}

test('an interrupted upload resumes from the stored offset and completes intact', async () => {
  const size = 48 << 20;
  const file = sourceFile('resume.bin', size);
  const metadata = { tenant_id: tenant, filename: 'resume.bin' };

  const first = new tus.Upload(fs.createReadStream(file), { endpoint: server.endpoint, metadata, retryDelays: null });
  await new Promise((resolve, reject) => {
    first.options.onProgress = (sent) => {
      if (sent > size / 3) {
        first.options.onProgress = null;
        first.abort().then(resolve, reject);
      }
    };
    first.options.onError = reject;
    first.options.onSuccess = () => reject(new Error('finished before it could be interrupted'));
    first.start();
  });
  assert.ok(first.url, 'the upload was created');

  const head = await fetch(first.url, { method: 'HEAD', headers: { 'Tus-Resumable': '1.0.0' } });
  assert.equal(head.status, 200);
  const stored = Number(head.headers.get('upload-offset'));
  assert.ok(stored > 0 && stored < size, `stored offset ${stored} lies inside the file`);
  assert.equal(server.completed.length, 0);

  let resumedAt = -1;
  const second = new tus.Upload(fs.createReadStream(file), {
    uploadUrl: first.url,
    metadata,
    retryDelays: null,
    onProgress: (sent) => {
      if (resumedAt < 0) resumedAt = sent;
    },
  });
  await run(second);
  assert.equal(second.url, first.url);
  assert.ok(resumedAt >= stored, `resumed at ${resumedAt}, not from the start`);

  const done = await server.completion(idOf(first.url));
  assert.equal(done.size, size);
  assert.deepEqual(done.metadata, metadata);
  assert.equal(done.owner, tenant);
  assert.equal(sha256(done.path), sha256(file));
  // The files are the consumer's now; this one is done with them.
  fs.rmSync(done.path);
  fs.rmSync(done.path + '.info');
});

test('a parallel upload is concatenated from its parts', async () => {
  const size = (8 << 20) + 12345;
  const file = sourceFile('parallel.bin', size);
  const metadata = { tenant_id: tenant, filename: 'parallel.bin' };
  const before = server.completed.length;
  const upload = new tus.Upload(fs.createReadStream(file), {
    endpoint: server.endpoint,
    metadata,
    metadataForPartialUploads: { tenant_id: tenant },
    parallelUploads: 3,
    retryDelays: null,
  });
  await run(upload);

  const done = await server.completion(idOf(upload.url));
  assert.equal(done.size, size);
  assert.deepEqual(done.metadata, metadata);
  assert.equal(sha256(done.path), sha256(file));
  const head = await fetch(upload.url, { method: 'HEAD', headers: { 'Tus-Resumable': '1.0.0' } });
  assert.match(head.headers.get('upload-concat') ?? '', /^final;\S+ \S+ \S+$/);
  // Only the final upload was handed over, and its parts are gone.
  assert.deepEqual(server.completed.slice(before).map((e) => e.id), [done.id]);
  assert.deepEqual(fs.readdirSync(path.dirname(done.path)).sort(), [done.id, done.id + '.info']);
});

test('a creation naming another tenant is refused with 403', async () => {
  const upload = new tus.Upload(Buffer.from('hello'), {
    endpoint: server.endpoint,
    metadata: { tenant_id: '0a9b8c7d-6e5f-4a3b-9c2d-1e0f9a8b7c6d', filename: 'x' },
    retryDelays: null,
  });
  await assert.rejects(run(upload), (err) => {
    assert.equal(err.originalResponse?.getStatus(), 403);
    return true;
  });
});
