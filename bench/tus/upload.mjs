// Uploads one file with tus-js-client and prints {"seconds","url"}.
//   node upload.mjs ENDPOINT FILE
// TUS_TENANT names the tenant in the "tenant_id" metadata; TUS_AUTH, when
// set, is sent as the Authorization header (for the API's upload route).
import fs from 'node:fs';
import path from 'node:path';
import tus from 'tus-js-client';

const [endpoint, file] = process.argv.slice(2);
const headers = process.env.TUS_AUTH ? { Authorization: process.env.TUS_AUTH } : {};
const upload = new tus.Upload(fs.createReadStream(file), {
  endpoint,
  headers,
  metadata: { tenant_id: process.env.TUS_TENANT ?? '', filename: path.basename(file) },
  retryDelays: null,
});
const start = process.hrtime.bigint();
upload.options.onSuccess = () => {
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(JSON.stringify({ seconds, url: upload.url }));
};
upload.options.onError = (err) => {
  console.error(`upload failed: ${err.message}`);
  process.exit(1);
};
upload.start();
