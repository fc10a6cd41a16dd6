// An in-memory server speaking the API's documented HTTP contract (cookies,
// CSRF double submit, refresh rotation, error bodies, paging, the job event
// stream), so the web UI's client code can be exercised over real HTTP.
// It can also serve a built dist/ for looking at the UI in a browser:
//   npx vite-node ../tests/webui/fake-api.ts --serve dist [--hls DIR] --port 8099
// (--hls: a folder holding master.m3u8 and its files, answered for every
// playback URL).

import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import { randomUUID } from 'node:crypto';
import { readFile, stat } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';
import type { AddressInfo } from 'node:net';

export interface Logged {
  method: string;
  path: string;
  status: number;
  csrfHeader: string | undefined;
  csrfCookie: string | undefined;
}

interface Asset {
  id: string;
  name: string;
  status: string;
  source_key: string;
  video_codec: string;
  audio_codec: string;
  created_at: string;
  duration_secs?: number;
  width?: number;
  height?: number;
}

interface Job {
  id: string;
  asset_id: string;
  status: string;
  progress: number;
  preset: string;
  output_key: string;
  error: string;
}

// How a job's event stream plays out after its first event.
export interface JobScript {
  updates: number[];
  // After the updates: 'cut' ends the stream with the job still running, as
  // the server's write limit does; 'fail' also marks the job failed first,
  // which the stream never reports.
  end?: 'cut' | 'fail';
  // What the next stream of the same job plays.
  next?: JobScript;
  stepMs?: number;
}

export interface FakeState {
  user: { id: string; tenantId: string; tenantSlug: string; email: string; password: string; role: string };
  access: Set<string>;
  refresh: Set<string>;
  refreshCalls: number;
  // When set, sessions are issued with access tokens that are never valid.
  deadAccess: boolean;
  assets: Asset[];
  jobs: Job[];
  webhooks: { id: string; url: string; events: string[]; active: boolean; created_at: string; secret: string }[];
  events: { id: string; type: string; payload: unknown; created_at: string }[];
  audit: { id: string; action: string; target: string; metadata: unknown; ip: string; created_at: string; actor_id?: string }[];
  scripts: Map<string, JobScript>;
  uploads: Map<string, { length: number; data: Buffer; metadata: Record<string, string> }>;
  // Every access token expires once this many PATCH requests have been taken.
  expireAfterPatches: number;
  // Status and body forced for the next request to a path (once).
  failNext: Map<string, { status: number; body: string; contentType?: string }>;
}

export interface FakeApi {
  url: string;
  state: FakeState;
  log: Logged[];
  // Every access token stops working, as after its expiry.
  expireAccess(): void;
  close(): Promise<void>;
}

function parseCookies(header: string | undefined): Map<string, string> {
  const out = new Map<string, string>();
  for (const part of (header ?? '').split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0) out.set(part.slice(0, eq).trim(), part.slice(eq + 1).trim());
  }
  return out;
}

function token(prefix: string): string {
  return prefix + randomUUID().replace(/-/g, '');
}

function json(res: ServerResponse, status: number, body: unknown) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body) + '\n');
}

function fail(res: ServerResponse, status: number, message: string) {
  json(res, status, { error: message });
}

async function readBody(req: IncomingMessage): Promise<Record<string, unknown> | null> {
  const chunks: Buffer[] = [];
  for await (const c of req) chunks.push(c as Buffer);
  const text = Buffer.concat(chunks).toString('utf8');
  if (!text) return {};
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function listParams(q: URLSearchParams): { limit: number; offset: number } {
  let limit = Number.parseInt(q.get('limit') ?? '', 10);
  if (!Number.isFinite(limit) || limit < 1) limit = 50;
  if (limit > 200) limit = 200;
  let offset = Number.parseInt(q.get('offset') ?? '', 10);
  if (!Number.isFinite(offset) || offset < 0) offset = 0;
  return { limit, offset };
}

const terminal = new Set(['completed', 'failed', 'canceled']);

function sse(res: ServerResponse, progress: number, status: string) {
  res.write(`data: {"progress":${progress},"status":${JSON.stringify(status)}}\n\n`);
}

const contentTypes: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.m3u8': 'application/vnd.apple.mpegurl',
  '.ts': 'video/mp2t',
};

export function seed(state: FakeState, assets: number, jobs: number): void {
  const names = ['launch-keynote.mp4', 'product-demo.mov', 'onboarding-part-1.mp4', 'drone-coast.mkv', 'interview-raw.mp4', 'teaser-15s.webm'];
  const statuses = ['ready', 'ready', 'probing', 'ready', 'failed', 'uploading'];
  const start = Date.parse('2025-03-14T09:30:00Z');
  for (let i = 0; i < assets; i++) {
    const status = statuses[i % statuses.length] ?? 'ready';
    const probed = status === 'ready';
    state.assets.push({
      id: randomUUID(),
      name: names[i % names.length] ?? `clip-${i}.mp4`,
      status,
      source_key: probed ? `t/${state.user.tenantId}/assets/x/source.mp4` : '',
      video_codec: probed ? 'h264' : '',
      audio_codec: probed ? 'aac' : '',
      created_at: new Date(start - i * 3_600_000).toISOString(),
      ...(probed ? { duration_secs: 42.5 + i * 61, width: 1920, height: 1080 } : {}),
    });
  }
  for (let i = 0; i < jobs; i++) {
    const asset = state.assets[i % Math.max(1, state.assets.length)];
    const status = ['completed', 'running', 'queued', 'failed'][i % 4] ?? 'queued';
    state.jobs.push({
      id: randomUUID(),
      asset_id: asset?.id ?? randomUUID(),
      status,
      progress: status === 'completed' ? 100 : status === 'running' ? 37 : 0,
      preset: 'default',
      output_key: status === 'completed' ? `t/${state.user.tenantId}/assets/${asset?.id}/hls/master.m3u8` : '',
      error: status === 'failed' ? 'transcode: ffmpeg failed: exit status 1: Invalid data found' : '',
    });
  }
}

export async function startFakeApi(opts: { serve?: string; hls?: string; port?: number } = {}): Promise<FakeApi> {
  const state: FakeState = {
    user: {
      id: randomUUID(),
      tenantId: randomUUID(),
      tenantSlug: 'acme',
      email: 'ops@acme.test',
      password: 'correct horse',
      role: 'owner',
    },
    access: new Set(),
    refresh: new Set(),
    refreshCalls: 0,
    deadAccess: false,
    assets: [],
    jobs: [],
    webhooks: [],
    events: [],
    audit: [],
    scripts: new Map(),
    uploads: new Map(),
    expireAfterPatches: 0,
    failNext: new Map(),
  };
  const log: Logged[] = [];
  const streams = new Set<ServerResponse>();

  const setSession = (res: ServerResponse) => {
    const access = token('at_');
    const refresh = token('sr_');
    const csrf = token('c_');
    if (!state.deadAccess) state.access.add(access);
    state.refresh.add(refresh);
    res.setHeader('Set-Cookie', [
      `sv_access=${access}; Path=/; Max-Age=900; HttpOnly; SameSite=Lax`,
      `sv_refresh=${refresh}; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax`,
      `sv_csrf=${csrf}; Path=/; Max-Age=2592000; SameSite=Strict`,
    ]);
    return { access, refresh };
  };

  const handle = async (req: IncomingMessage, res: ServerResponse, url: URL): Promise<void> => {
    const method = req.method ?? 'GET';
    const path = url.pathname;
    const cookies = parseCookies(req.headers.cookie);
    const forced = state.failNext.get(path);
    if (forced) {
      state.failNext.delete(path);
      res.writeHead(forced.status, { 'Content-Type': forced.contentType ?? 'application/json' });
      res.end(forced.body);
      return;
    }

    if (path === '/version' && method === 'GET') return json(res, 200, { version: '0.1.0' });

    if (path === '/v1/auth/login' && method === 'POST') {
      const body = await readBody(req);
      if (!body) return fail(res, 400, 'invalid body');
      const u = state.user;
      if (body.tenant_slug !== u.tenantSlug || body.email !== u.email || body.password !== u.password) {
        return fail(res, 401, 'invalid credentials');
      }
      const s = setSession(res);
      state.audit.unshift({ id: randomUUID(), action: 'auth.login', target: '', metadata: null, ip: '127.0.0.1', created_at: new Date().toISOString(), actor_id: u.id });
      return json(res, 200, { access_token: s.access, refresh_token: s.refresh, token_type: 'Bearer' });
    }
    if (path === '/v1/auth/refresh' && method === 'POST') {
      state.refreshCalls++;
      const body = await readBody(req);
      if (!body) return fail(res, 400, 'invalid body');
      const presented = typeof body.refresh_token === 'string' && body.refresh_token ? body.refresh_token : cookies.get('sv_refresh') ?? '';
      if (!state.refresh.has(presented)) return fail(res, 401, 'invalid refresh token');
      state.refresh.delete(presented);
      const s = setSession(res);
      return json(res, 200, { access_token: s.access, refresh_token: s.refresh, token_type: 'Bearer' });
    }
    if (path === '/v1/auth/logout' && method === 'POST') {
      state.refresh.delete(cookies.get('sv_refresh') ?? '');
      const clear = 'Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT';
      res.setHeader('Set-Cookie', [`sv_access=; ${clear}; HttpOnly`, `sv_refresh=; ${clear}; HttpOnly`, `sv_csrf=; ${clear}`]);
      res.writeHead(204);
      res.end();
      return;
    }

    if (opts.hls && path.startsWith('/hls/')) return serveStatic(res, opts.hls, `/${path.split('/').pop() ?? ''}`);
    if (!path.startsWith('/v1/')) {
      if (opts.serve) return serveStatic(res, opts.serve, path);
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('404 page not found\n');
      return;
    }

    // Access token check.
    const auth = req.headers.authorization ?? '';
    const bearer = auth.startsWith('Bearer ');
    const tok = bearer ? auth.slice(7) : cookies.get('sv_access') ?? '';
    if (!tok) return fail(res, 401, 'missing credentials');
    if (!state.access.has(tok)) return fail(res, 401, 'invalid token');

    // CSRF double submit on changes.
    const checked = method === 'POST' || method === 'DELETE';
    if (checked && !bearer && !path.startsWith('/v1/uploads/')) {
      const c = cookies.get('sv_csrf') ?? '';
      if (!c) return fail(res, 403, 'csrf cookie missing');
      if (req.headers['x-csrf-token'] !== c) return fail(res, 403, 'csrf token mismatch');
    }

    const u = state.user;
    const seg = path.split('/').filter(Boolean); // ["v1", ...]
    if (seg[1] === 'uploads') return tus(req, res, seg[2]);
    if (path === '/v1/me' && method === 'GET') return json(res, 200, { user_id: u.id, tenant_id: u.tenantId, role: u.role });
    if (path === '/v1/system/version' && method === 'GET') return json(res, 200, { channel: 'manual', update_available: false, version: '0.1.0' });

    if (seg[1] === 'assets') {
      if (seg.length === 2 && method === 'GET') {
        const { limit, offset } = listParams(url.searchParams);
        return json(res, 200, { assets: state.assets.slice(offset, offset + limit) });
      }
      if (seg.length === 3 && seg[2] === 'pull' && method === 'POST') {
        const body = await readBody(req);
        if (!body) return fail(res, 400, 'invalid body');
        if (typeof body.url !== 'string' || !body.url) return fail(res, 400, 'url required');
        if (body.url.includes('404')) return fail(res, 502, 'ingest: pull status 404');
        const a: Asset = { id: randomUUID(), name: String(body.name ?? ''), status: 'ready', source_key: 'k', video_codec: 'h264', audio_codec: 'aac', created_at: new Date().toISOString(), duration_secs: 10, width: 640, height: 360 };
        state.assets.unshift(a);
        return json(res, 202, { asset_id: a.id });
      }
      const a = state.assets.find((x) => x.id === seg[2]);
      if (seg.length === 3 && method === 'GET') return a ? json(res, 200, a) : fail(res, 404, 'not found');
      if (seg.length === 4 && seg[3] === 'playback' && method === 'POST') {
        if (!a || a.status !== 'ready') return fail(res, 404, 'asset not ready');
        const exp = Math.floor(Date.now() / 1000) + 14400;
        return json(res, 200, { url: `/hls/${a.id}/master.m3u8?token=t`, expires_at: exp });
      }
    }

    if (seg[1] === 'jobs') {
      if (seg.length === 2 && method === 'GET') {
        const { limit, offset } = listParams(url.searchParams);
        return json(res, 200, { jobs: state.jobs.slice(offset, offset + limit) });
      }
      if (seg.length === 2 && method === 'POST') {
        const body = await readBody(req);
        if (!body) return fail(res, 400, 'invalid body');
        const assetId = String(body.asset_id ?? '');
        if (!/^[0-9a-f-]{36}$/.test(assetId)) return fail(res, 400, 'invalid asset_id');
        const job: Job = { id: randomUUID(), asset_id: assetId, status: 'queued', progress: 0, preset: String(body.preset || 'default'), output_key: '', error: '' };
        state.jobs.unshift(job);
        return json(res, 202, { job_id: job.id });
      }
      const job = state.jobs.find((j) => j.id === seg[2]);
      if (seg.length === 3 && method === 'GET') return job ? json(res, 200, job) : fail(res, 404, 'job not found');
      if (seg.length === 4 && seg[3] === 'events' && method === 'GET') {
        if (!job) return fail(res, 404, 'job not found');
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
        sse(res, job.progress, job.status);
        if (terminal.has(job.status)) return void res.end();
        streams.add(res);
        res.on('close', () => streams.delete(res));
        const script = state.scripts.get(job.id);
        state.scripts.delete(job.id);
        if (script?.next) state.scripts.set(job.id, script.next);
        const updates = script?.updates ?? [];
        for (const p of updates) {
          await new Promise((r) => setTimeout(r, script?.stepMs ?? 20));
          if (res.destroyed) return;
          job.progress = p;
          job.status = p < 100 ? 'running' : 'completed';
          sse(res, p, job.status);
          if (p >= 100) {
            job.output_key = `t/${u.tenantId}/assets/${job.asset_id}/hls/master.m3u8`;
            return void res.end();
          }
        }
        if (script?.end === 'fail') {
          job.status = 'failed';
          job.error = 'transcode: ffmpeg failed: exit status 1';
        }
        if (script?.end) res.end();
        // Without a script the stream stays open, like a quiet job.
        return;
      }
    }

    if (seg[1] === 'webhooks') {
      if (seg.length === 2 && method === 'GET') {
        return json(res, 200, { webhooks: state.webhooks.map(({ secret: _s, ...w }) => w) });
      }
      if (seg.length === 2 && method === 'POST') {
        const body = await readBody(req);
        if (!body) return fail(res, 400, 'invalid body');
        if (typeof body.url !== 'string' || !body.url) return fail(res, 400, 'url required');
        const events = Array.isArray(body.events) ? body.events.map(String) : [];
        const w = { id: randomUUID(), url: body.url, events, active: true, created_at: new Date().toISOString(), secret: token('').padEnd(43, 'x').slice(0, 43) };
        state.webhooks.unshift(w);
        return json(res, 201, { id: w.id, secret: w.secret });
      }
      if (seg.length === 3 && method === 'DELETE') {
        state.webhooks = state.webhooks.filter((w) => w.id !== seg[2]);
        res.writeHead(204);
        res.end();
        return;
      }
    }
    if (path === '/v1/events' && method === 'GET') {
      const { limit, offset } = listParams(url.searchParams);
      return json(res, 200, { events: state.events.slice(offset, offset + limit) });
    }
    if (path === '/v1/audit' && method === 'GET') {
      const { limit, offset } = listParams(url.searchParams);
      return json(res, 200, { audit: state.audit.slice(offset, offset + limit) });
    }
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('404 page not found\n');
  };

  // The parts of tus 1.0.0 the browser client uses: creation, offset and
  // append; the tenant in the metadata must be the caller's.
  const tus = async (req: IncomingMessage, res: ServerResponse, id: string | undefined): Promise<void> => {
    res.setHeader('Tus-Resumable', '1.0.0');
    const method = req.method ?? 'GET';
    if (method !== 'HEAD' && method !== 'OPTIONS' && req.headers['tus-resumable'] !== '1.0.0') {
      res.writeHead(412);
      return void res.end();
    }
    if (method === 'POST' && !id) {
      const metadata: Record<string, string> = {};
      for (const pair of String(req.headers['upload-metadata'] ?? '').split(',')) {
        const [k, v = ''] = pair.trim().split(' ');
        if (k) metadata[k] = Buffer.from(v, 'base64').toString('utf8');
      }
      if (metadata.tenant_id !== state.user.tenantId) {
        res.writeHead(403);
        return void res.end('tenant mismatch');
      }
      const length = Number(req.headers['upload-length']);
      const upId = randomUUID().replace(/-/g, '');
      state.uploads.set(upId, { length, data: Buffer.alloc(0), metadata });
      res.writeHead(201, { Location: `http://${req.headers.host}/v1/uploads/${upId}` });
      return void res.end();
    }
    const up = id ? state.uploads.get(id) : undefined;
    if (!up) {
      res.writeHead(404);
      return void res.end();
    }
    if (method === 'HEAD') {
      res.writeHead(200, { 'Upload-Offset': String(up.data.length), 'Upload-Length': String(up.length), 'Cache-Control': 'no-store' });
      return void res.end();
    }
    if (method === 'PATCH') {
      if (Number(req.headers['upload-offset']) !== up.data.length) {
        res.writeHead(409);
        return void res.end();
      }
      const chunks: Buffer[] = [];
      for await (const c of req) chunks.push(c as Buffer);
      up.data = Buffer.concat([up.data, ...chunks]);
      if (state.expireAfterPatches > 0 && --state.expireAfterPatches === 0) state.access.clear();
      res.writeHead(204, { 'Upload-Offset': String(up.data.length) });
      return void res.end();
    }
    res.writeHead(405);
    res.end();
  };

  const server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://localhost');
    const cookies = parseCookies(req.headers.cookie);
    res.on('finish', () => {
      log.push({
        method: req.method ?? 'GET',
        path: url.pathname,
        status: res.statusCode,
        csrfHeader: req.headers['x-csrf-token'] as string | undefined,
        csrfCookie: cookies.get('sv_csrf'),
      });
    });
    handle(req, res, url).catch((err: unknown) => {
      if (!res.headersSent) fail(res, 500, String(err));
      else res.end();
    });
  });
  await new Promise<void>((resolve) => server.listen(opts.port ?? 0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    state,
    log,
    expireAccess: () => state.access.clear(),
    close: () =>
      new Promise<void>((resolve) => {
        for (const s of streams) s.destroy();
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

async function serveStatic(res: ServerResponse, root: string, path: string) {
  const rel = normalize(path).replace(/^(\.\.[/\\])+/, '').replace(/^\/+/, '');
  let file = rel ? join(root, rel) : join(root, 'index.html');
  // Like the API: a path naming a folder (such as /assets) is no page.
  const isDir = rel ? await stat(join(root, rel)).then((s) => s.isDirectory(), () => false) : false;
  if (!rel.includes('.') && !isDir) file = join(root, 'index.html');
  try {
    const body = await readFile(file);
    res.writeHead(200, { 'Content-Type': contentTypes[extname(file)] ?? 'application/octet-stream' });
    res.end(body);
  } catch {
    res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end('404 page not found\n');
  }
}

// Run directly: serve a built UI beside the fake API with some sample rows.
const argv = typeof process !== 'undefined' ? process.argv : [];
const serveAt = argv.indexOf('--serve');
if (serveAt >= 0 && argv[serveAt + 1]) {
  const portAt = argv.indexOf('--port');
  const hlsAt = argv.indexOf('--hls');
  const api = await startFakeApi({
    serve: argv[serveAt + 1],
    ...(hlsAt >= 0 && argv[hlsAt + 1] ? { hls: argv[hlsAt + 1] } : {}),
    port: portAt >= 0 ? Number(argv[portAt + 1]) : 8099,
  });
  seed(api.state, 8, 6);
  api.state.events.push({ id: randomUUID(), type: 'asset.ingested', payload: { asset_id: api.state.assets[0]?.id ?? '' }, created_at: new Date().toISOString() });
  for (const j of api.state.jobs) if (j.status === 'running') api.state.scripts.set(j.id, { updates: [50, 75, 100], stepMs: 1000 });
  console.log(`fake API with UI at ${api.url} (tenant acme, ops@acme.test / correct horse)`);
}
