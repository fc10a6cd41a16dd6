'use strict';
// An independent AWS Signature Version 4 signer for the tests: the smithy
// implementation the AWS SDK for JavaScript uses, with Node's own crypto.
const crypto = require('node:crypto');
const { SignatureV4 } = require('@smithy/signature-v4');

class NodeSha256 {
  constructor(secret) {
    this.h = secret === undefined ? crypto.createHash('sha256') : crypto.createHmac('sha256', Buffer.from(secret));
  }
  update(data) {
    this.h.update(data);
  }
  async digest() {
    return new Uint8Array(this.h.digest());
  }
}

function s3Signer({ accessKey, secretKey, region }) {
  return new SignatureV4({
    credentials: { accessKeyId: accessKey, secretAccessKey: secretKey },
    region,
    service: 's3',
    sha256: NodeSha256,
    // S3 signs the path as sent: no second round of encoding.
    uriEscapePath: false,
    applyChecksum: false,
  });
}

// Splits a raw query string into decoded name/value pairs; repeated names
// become arrays, which is how smithy expects them.
function parseQuery(raw) {
  const query = {};
  if (!raw) return query;
  for (const part of raw.split('&')) {
    if (part === '') continue;
    const eq = part.indexOf('=');
    const name = decodeURIComponent(eq < 0 ? part : part.slice(0, eq));
    const value = eq < 0 ? '' : decodeURIComponent(part.slice(eq + 1));
    if (Object.prototype.hasOwnProperty.call(query, name)) {
      query[name] = [].concat(query[name], value);
    } else {
      query[name] = value;
    }
  }
  return query;
}

// "20130524T000000Z" -> Date
function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

// Signs {method, host, path, query, headers, payloadHash} the way S3 wants
// and returns {signature, signedHeaders}.
async function signHeaders(creds, req, date) {
  const headers = { ...req.headers, host: req.host, 'x-amz-content-sha256': req.payloadHash };
  const signed = await s3Signer(creds).sign(
    { method: req.method, protocol: 'http:', hostname: req.host, path: req.path, query: req.query, headers },
    { signingDate: date },
  );
  const m = /SignedHeaders=([^,]+), Signature=([0-9a-f]{64})$/.exec(signed.headers.authorization);
  return { signedHeaders: m[1], signature: m[2] };
}

// Presigns a GET; returns the query parameters smithy adds.
async function presign(creds, req, date, expiresIn) {
  const headers = { host: req.host, 'x-amz-content-sha256': 'UNSIGNED-PAYLOAD' };
  const keep = new Set(['x-amz-content-sha256']);
  const out = await s3Signer(creds).presign(
    { method: req.method, protocol: 'http:', hostname: req.host, path: req.path, query: req.query, headers },
    { signingDate: date, expiresIn, unsignableHeaders: keep, unhoistableHeaders: keep },
  );
  return out.query;
}

module.exports = { parseQuery, parseAmzDate, signHeaders, presign };
