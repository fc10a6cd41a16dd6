// A real tus client uploads a clip through the API, is cut off midway,
// resumes from the offset the server kept, and the asset becomes ready with
// the clip's codecs and frame size.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import tus from 'tus-js-client';
import { eventually, makeClip, signIn, startPlatform } from './platform.mjs';

let platform;
let client;

before(async () => {
  platform = await startPlatform();
  client = await signIn(platform);
});

after(async () => {
  await platform?.stop();
});

test('an upload interrupted midway resumes and becomes a ready asset', async () => {
  const file = makeClip(platform.work);
  const size = fs.statSync(file).size;
  const options = {
    endpoint: `${platform.base}/v1/uploads/`,
    headers: { Authorization: `Bearer ${client.token}` },
    metadata: { tenant_id: client.tenantId, filename: 'clip.mp4' },
    chunkSize: 32 * 1024,
    retryDelays: null,
  };

  const first = new tus.Upload(fs.createReadStream(file), options);
  await new Promise((resolve, reject) => {
    first.options.onError = reject;
    first.options.onProgress = (sent) => {
      if (sent > size / 2) {
        first.options.onProgress = null;
        first.abort().then(resolve, reject);
      }
    };
    first.start();
  });
  assert.ok(first.url, 'the upload was created');

  // The server kept what arrived before the cut.
  const head = await fetch(first.url, {
    method: 'HEAD',
    headers: { Authorization: `Bearer ${client.token}`, 'Tus-Resumable': '1.0.0' },
  });
  assert.equal(head.status, 200);
  const kept = Number(head.headers.get('upload-offset'));
  assert.ok(kept > 0 && kept < size, `offset ${kept} of ${size}`);

  const resumed = new tus.Upload(fs.createReadStream(file), { ...options, uploadUrl: first.url });
  let resumedFrom = -1;
  await new Promise((resolve, reject) => {
    resumed.options.onError = reject;
    resumed.options.onSuccess = resolve;
    resumed.options.onProgress = (sent) => {
      if (resumedFrom < 0) resumedFrom = sent;
    };
    resumed.start();
  });
  assert.ok(resumedFrom > kept - 1, `resumed at ${resumedFrom}, not from the start`);

  const asset = await eventually(async () => {
    const list = await client.call('GET', '/v1/assets');
    const a = list.body.assets.find((x) => x.name === 'clip.mp4');
    return a && (a.status === 'ready' || a.status === 'failed') ? a : null;
  });
  assert.equal(asset.status, 'ready');
  assert.equal(asset.video_codec, 'h264');
  assert.equal(asset.audio_codec, 'aac');
  assert.equal(asset.width, 640);
  assert.equal(asset.height, 360);
  assert.ok(Math.abs(asset.duration_secs - 4) < 0.5, `duration ${asset.duration_secs}`);
});
