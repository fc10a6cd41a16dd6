// Starts the built platform for a test: a fresh database on the harness's
// PostgreSQL (SELVARINTH_TEST_DATABASE_URL), the harness's Redis
// (SELVARINTH_TEST_REDIS_URL), private storage and upload folders, a seeded
// tenant and owner, and selvarinth-api on a free loopback port.
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const bin = (name) => path.join(process.env.SELVARINTH_BIN_DIR ?? path.join(root, 'build/bin'), name);

function requireEnv(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run the end-to-end tests through scripts/with-services.sh`);
  return v;
}

// The server URL with its database replaced by `db`.
function withDatabase(url, db) {
  const u = new URL(url);
  u.pathname = `/${db}`;
  return u.toString();
}

export async function startPlatform({ redisDb = 7 } = {}) {
  const adminUrl = requireEnv('SELVARINTH_TEST_DATABASE_URL');
  const redis = new URL(requireEnv('SELVARINTH_TEST_REDIS_URL'));
  redis.pathname = `/${redisDb}`;
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'selvarinth-e2e-'));
  const dbName = `e2e_${randomBytes(6).toString('hex')}`;
  execFileSync('psql', [adminUrl, '-qc', `CREATE DATABASE ${dbName}`]);
  const databaseUrl = withDatabase(adminUrl, dbName);

  const login = { tenant: 'e2e', email: 'owner@e2e.test', password: randomBytes(12).toString('base64url') };
  execFileSync(bin('selvarinth-seed'), ['--tenant-slug', login.tenant, '--tenant-name', 'E2E', '--email', login.email], {
    env: { ...process.env, SELVARINTH_DATABASE_URL: databaseUrl, SELVARINTH_SEED_PASSWORD: login.password },
  });

  const env = {
    PATH: process.env.PATH,
    HOME: process.env.HOME ?? '/root',
    SELVARINTH_HTTP_ADDR: '127.0.0.1:0',
    SELVARINTH_DATABASE_URL: databaseUrl,
    SELVARINTH_REDIS_URL: redis.toString(),
    SELVARINTH_JWT_SECRET: randomBytes(32).toString('hex'),
    SELVARINTH_PLAYBACK_SECRET: randomBytes(32).toString('hex'),
    SELVARINTH_STORAGE_LOCAL_ROOT: path.join(work, 'storage'),
    SELVARINTH_UPLOAD_TMP_DIR: path.join(work, 'uploads'),
    SELVARINTH_COOKIE_SECURE: 'false',
  };
  const api = spawn(bin('selvarinth-api'), [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const log = [];
  const addr = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: api.stdout });
    lines.on('line', (line) => {
      log.push(line);
      try {
        const rec = JSON.parse(line);
        if (rec.msg === 'http server listening') resolve(rec.addr);
      } catch {
        // not a record of ours
      }
    });
    api.on('exit', (code) => reject(new Error(`selvarinth-api exited with ${code}:\n${log.join('\n')}`)));
  });
  const base = `http://${addr}`;

  return {
    base,
    login,
    work,
    log,
    async stop() {
      if (api.exitCode === null) {
        const exited = new Promise((resolve) => api.on('exit', resolve));
        api.kill('SIGTERM');
        await exited;
      }
      try {
        execFileSync('psql', [adminUrl, '-qc', `DROP DATABASE IF EXISTS ${dbName} WITH (FORCE)`]);
      } finally {
        fs.rmSync(work, { recursive: true, force: true });
      }
    },
  };
}

// Logs in and returns a small client that sends the bearer token.
export async function signIn(platform) {
  const res = await fetch(`${platform.base}/v1/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ tenant_slug: platform.login.tenant, email: platform.login.email, password: platform.login.password }),
  });
  if (res.status !== 200) throw new Error(`login answered ${res.status}: ${await res.text()}`);
  const { access_token: token } = await res.json();
  const call = async (method, route, body) => {
    const r = await fetch(`${platform.base}${route}`, {
      method,
      headers: { Authorization: `Bearer ${token}`, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await r.text();
    return { status: r.status, body: text ? JSON.parse(text) : null };
  };
  const me = await call('GET', '/v1/me');
  return { token, tenantId: me.body.tenant_id, call };
}

// A clip made by ffmpeg: `seconds` of a test pattern with a tone, lossless
// so that it is large enough to be cut off mid-upload.
export function makeClip(dir, { width = 640, height = 360, seconds = 4 } = {}) {
  const file = path.join(dir, 'clip.mp4');
  execFileSync('ffmpeg', [
    '-nostdin', '-v', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc=size=${width}x${height}:rate=25`,
    '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', String(seconds), '-c:v', 'libx264', '-qp', '0', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', file,
  ]);
  return file;
}

// Polls `fn` until it returns something truthy or `ms` pass.
export async function eventually(fn, ms = 60000) {
  const until = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error('timed out waiting');
    await new Promise((r) => setTimeout(r, 200));
  }
}
