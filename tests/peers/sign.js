'use strict';
// Reads a JSON array of requests on standard input, signs each with the
// independent signer and writes a JSON array of results on standard output.
// Request: {accessKey, secretKey, region, date, method, host, path,
//           query: raw query text, headers: {name: value}, payloadHash,
//           presignExpires (optional: presign instead of a header signature)}
// Result:  {signature, signedHeaders} or, presigned, {query: {name: value}}.
const { parseQuery, parseAmzDate, signHeaders, presign } = require('./sigv4');

async function main() {
  let input = '';
  for await (const chunk of process.stdin) input += chunk;
  const results = [];
  for (const r of JSON.parse(input)) {
    const creds = { accessKey: r.accessKey, secretKey: r.secretKey, region: r.region };
    const req = { method: r.method, host: r.host, path: r.path, query: parseQuery(r.query), headers: r.headers || {}, payloadHash: r.payloadHash };
    const date = parseAmzDate(r.date);
    if (r.presignExpires !== undefined) {
      results.push({ query: await presign(creds, req, date, r.presignExpires) });
    } else {
      results.push(await signHeaders(creds, req, date));
    }
  }
  process.stdout.write(JSON.stringify(results));
}

main().catch(err => {
  process.stderr.write(String(err && err.stack ? err.stack : err) + '\n');
  process.exit(1);
});
