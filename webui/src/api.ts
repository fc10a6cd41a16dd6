// Typed client of the Selvarinth HTTP API. All session handling lives here:
// cookies travel with every request, changes carry the CSRF header copied
// from the sv_csrf cookie, and an expired access token is refreshed once
// before the request is repeated.

export type AssetStatus = 'created' | 'uploading' | 'pulling' | 'probing' | 'ready' | 'failed';
export type JobStatus = 'pending' | 'queued' | 'running' | 'completed' | 'failed' | 'canceled';

export interface Asset {
  id: string;
  name: string;
  status: AssetStatus;
  source_key: string;
  video_codec: string;
  audio_codec: string;
  created_at: string;
  duration_secs?: number;
  width?: number;
  height?: number;
  // Not sent by current servers; shown when present.
  size_bytes?: number;
}

export interface Job {
  id: string;
  asset_id: string;
  status: JobStatus;
  progress: number;
  preset: string;
  output_key: string;
  error: string;
}

export interface Me {
  user_id: string;
  tenant_id: string;
  role: string;
}

export interface SystemVersion {
  channel: string;
  update_available: boolean;
  version: string;
}

export interface Webhook {
  id: string;
  url: string;
  events: string[];
  active: boolean;
  created_at: string;
}

export type JSONValue = string | number | boolean | null | JSONValue[] | { [key: string]: JSONValue };

export interface EventEntry {
  id: string;
  type: string;
  payload: JSONValue;
  created_at: string;
}

export interface AuditEntry {
  id: string;
  action: string;
  target: string;
  metadata: JSONValue;
  ip: string;
  created_at: string;
  actor_id?: string;
}

export interface Playback {
  url: string;
  expires_at: number;
}

export interface Page {
  limit: number;
  offset: number;
}

export const terminalJobStatuses: readonly JobStatus[] = ['completed', 'failed', 'canceled'];

export function isTerminal(status: string): boolean {
  return (terminalJobStatuses as readonly string[]).includes(status);
}

export const eventTypes = ['asset.ingested', 'job.running', 'job.completed', 'job.failed'] as const;

// A failed request: `status` is the HTTP status (0 when the server could
// not be reached) and the message is the server's own "error" text.
export class ApiError extends Error {
  readonly status: number;
  constructor(status: number, message: string) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }
}

export interface ClientOptions {
  // Origin prefix of every path; empty in the browser (same origin).
  base?: string;
  fetch?: typeof fetch;
  // Reads a cookie visible to scripts (only sv_csrf is).
  readCookie?: (name: string) => string | undefined;
  // Called when a session cannot be renewed; the UI goes to sign-in.
  onSessionLost?: () => void;
}

export function documentCookie(name: string): string | undefined {
  if (typeof document === 'undefined') return undefined;
  for (const part of document.cookie.split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    if (part.slice(0, eq).trim() !== name) continue;
    const raw = part.slice(eq + 1).trim();
    try {
      return decodeURIComponent(raw);
    } catch {
      return raw;
    }
  }
  return undefined;
}

function isSafeMethod(method: string): boolean {
  return method === 'GET' || method === 'HEAD';
}

// Only /v1 routes outside /v1/auth/ are worth a refresh: a 401 from login,
// refresh or logout is the final answer.
function refreshable(path: string): boolean {
  return path.startsWith('/v1/') && !path.startsWith('/v1/auth/');
}

async function errorText(res: Response): Promise<string> {
  const text = await res.text().catch(() => '');
  try {
    const body: unknown = JSON.parse(text);
    if (body && typeof body === 'object' && 'error' in body && typeof body.error === 'string' && body.error) {
      return body.error;
    }
  } catch {
    // not JSON: fall through
  }
  const plain = text.trim();
  if (plain && plain.length < 200) return plain;
  return `${res.status} ${res.statusText}`.trim();
}

export class ApiClient {
  readonly base: string;
  private readonly fetchImpl: typeof fetch;
  private readonly readCookie: (name: string) => string | undefined;
  private onSessionLost: () => void;
  // One refresh at a time: concurrent 401s share it, since a refresh token
  // is rotated and a second refresh with the old one would fail.
  private refreshing: Promise<boolean> | null = null;
  // Bumped on every successful refresh; a request sent before the latest
  // refresh is simply repeated instead of refreshing again.
  private generation = 0;

  constructor(opts: ClientOptions = {}) {
    this.base = opts.base ?? '';
    this.fetchImpl = opts.fetch ?? ((input, init) => fetch(input, init));
    this.readCookie = opts.readCookie ?? documentCookie;
    this.onSessionLost = opts.onSessionLost ?? (() => {});
  }

  setSessionLostHandler(fn: () => void): void {
    this.onSessionLost = fn;
  }

  // For callers outside this client (uploads) that met a final 401.
  sessionLost(): void {
    this.onSessionLost();
  }

  // Headers every change needs: the CSRF double-submit value, read at send
  // time because a refresh replaces the cookie.
  changeHeaders(method: string): Record<string, string> {
    if (isSafeMethod(method.toUpperCase())) return {};
    const token = this.readCookie('sv_csrf');
    return token ? { 'X-CSRF-Token': token } : {};
  }

  private send(method: string, path: string, body: unknown, signal?: AbortSignal): Promise<Response> {
    const headers: Record<string, string> = { Accept: 'application/json', ...this.changeHeaders(method) };
    const init: RequestInit = { method, headers, credentials: 'include' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    if (signal) init.signal = signal;
    return this.fetchImpl(this.base + path, init).catch((err: unknown) => {
      if (signal?.aborted) throw err;
      throw new ApiError(0, 'cannot reach the server');
    });
  }

  // POST /v1/auth/refresh without a body; true when a new session was set.
  refresh(): Promise<boolean> {
    if (!this.refreshing) {
      this.refreshing = this.fetchImpl(this.base + '/v1/auth/refresh', {
        method: 'POST',
        credentials: 'include',
        headers: this.changeHeaders('POST'),
      })
        .then((res) => {
          if (res.ok) this.generation++;
          return res.ok;
        })
        .catch(() => false)
        .finally(() => {
          this.refreshing = null;
        });
    }
    return this.refreshing;
  }

  // Sends once; on 401 from a refreshable route renews the session once and
  // sends again. Returns the final response, whatever its status.
  async raw(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<Response> {
    const generation = this.generation;
    let res = await this.send(method, path, body, signal);
    if (res.status !== 401 || !refreshable(path)) return res;
    const renewed = this.refreshing
      ? await this.refreshing
      : generation !== this.generation || (await this.refresh());
    if (renewed) {
      res = await this.send(method, path, body, signal);
      if (res.status !== 401) return res;
    }
    this.onSessionLost();
    return res;
  }

  async request<T>(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
    const res = await this.raw(method, path, body, signal);
    if (!res.ok) throw new ApiError(res.status, await errorText(res));
    if (res.status === 204) return undefined as T;
    const text = await res.text();
    if (!text) return undefined as T;
    try {
      return JSON.parse(text) as T;
    } catch {
      // An HTML page where JSON was due: a route this server lacks.
      throw new ApiError(res.status, `unexpected answer from ${path.split('?')[0]}`);
    }
  }

  get<T>(path: string, signal?: AbortSignal): Promise<T> {
    return this.request<T>('GET', path, undefined, signal);
  }

  post<T>(path: string, body?: unknown, signal?: AbortSignal): Promise<T> {
    return this.request<T>('POST', path, body, signal);
  }

  delete(path: string, signal?: AbortSignal): Promise<void> {
    return this.request<void>('DELETE', path, undefined, signal);
  }

  // --- endpoints ---

  login(tenantSlug: string, email: string, password: string): Promise<unknown> {
    return this.post('/v1/auth/login', { tenant_slug: tenantSlug, email, password });
  }

  logout(): Promise<void> {
    return this.request<void>('POST', '/v1/auth/logout');
  }

  // The unauthenticated build version, shown before sign-in.
  async publicVersion(signal?: AbortSignal): Promise<string> {
    const r = await this.get<{ version: string }>('/version', signal);
    return r.version;
  }

  me(signal?: AbortSignal): Promise<Me> {
    return this.get('/v1/me', signal);
  }

  systemVersion(signal?: AbortSignal): Promise<SystemVersion> {
    return this.get('/v1/system/version', signal);
  }

  async listAssets(page: Page, signal?: AbortSignal): Promise<Asset[]> {
    const r = await this.get<{ assets: Asset[] | null }>(`/v1/assets?${pageQuery(page)}`, signal);
    return r.assets ?? [];
  }

  getAsset(id: string, signal?: AbortSignal): Promise<Asset> {
    return this.get(`/v1/assets/${encodeURIComponent(id)}`, signal);
  }

  async pullAsset(url: string, name: string, signal?: AbortSignal): Promise<string> {
    const r = await this.post<{ asset_id: string }>('/v1/assets/pull', { url, name }, signal);
    return r.asset_id;
  }

  playback(assetId: string, signal?: AbortSignal): Promise<Playback> {
    return this.post(`/v1/assets/${encodeURIComponent(assetId)}/playback`, undefined, signal);
  }

  async listJobs(page: Page, signal?: AbortSignal): Promise<Job[]> {
    const r = await this.get<{ jobs: Job[] | null }>(`/v1/jobs?${pageQuery(page)}`, signal);
    return r.jobs ?? [];
  }

  getJob(id: string, signal?: AbortSignal): Promise<Job> {
    return this.get(`/v1/jobs/${encodeURIComponent(id)}`, signal);
  }

  async createJob(assetId: string, preset: string, signal?: AbortSignal): Promise<string> {
    const r = await this.post<{ job_id: string }>('/v1/jobs', { asset_id: assetId, preset }, signal);
    return r.job_id;
  }

  async listWebhooks(signal?: AbortSignal): Promise<Webhook[]> {
    const r = await this.get<{ webhooks: Webhook[] | null }>('/v1/webhooks', signal);
    return r.webhooks ?? [];
  }

  createWebhook(url: string, events: string[], signal?: AbortSignal): Promise<{ id: string; secret: string }> {
    return this.post('/v1/webhooks', { url, events }, signal);
  }

  deleteWebhook(id: string, signal?: AbortSignal): Promise<void> {
    return this.delete(`/v1/webhooks/${encodeURIComponent(id)}`, signal);
  }

  async listEvents(page: Page, signal?: AbortSignal): Promise<EventEntry[]> {
    const r = await this.get<{ events: EventEntry[] | null }>(`/v1/events?${pageQuery(page)}`, signal);
    return r.events ?? [];
  }

  async listAudit(page: Page, signal?: AbortSignal): Promise<AuditEntry[]> {
    const r = await this.get<{ audit: AuditEntry[] | null }>(`/v1/audit?${pageQuery(page)}`, signal);
    return r.audit ?? [];
  }
}

function pageQuery(page: Page): string {
  return `limit=${page.limit}&offset=${page.offset}`;
}
