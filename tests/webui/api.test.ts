import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { ApiClient, ApiError } from '../../webui/src/api';
import { type FakeApi, seed, startFakeApi } from './fake-api';
import { type Jar, cookieJar } from './cookie-jar';

let api: FakeApi;
let jar: Jar;
let lost: number;
let client: ApiClient;

beforeEach(async () => {
  api = await startFakeApi();
  seed(api.state, 3, 2);
  jar = cookieJar();
  lost = 0;
  client = new ApiClient({ base: api.url, fetch: jar.fetch, readCookie: jar.get, onSessionLost: () => lost++ });
  const u = api.state.user;
  await client.login(u.tenantSlug, u.email, u.password);
  api.log.length = 0;
});

afterEach(() => api.close());

const calls = (path: string) => api.log.filter((l) => l.path === path);

describe('session renewal', () => {
  test('an expired access token is refreshed once and the request repeated', async () => {
    api.expireAccess();
    const assets = await client.listAssets({ limit: 2, offset: 0 });
    expect(assets).toHaveLength(2);
    expect(api.state.refreshCalls).toBe(1);
    expect(calls('/v1/assets').map((l) => l.status)).toEqual([401, 200]);
    expect(lost).toBe(0);
  });

  test('the repeated change carries the CSRF token of the renewed session', async () => {
    const before = jar.get('sv_csrf');
    api.expireAccess();
    await client.createJob(api.state.assets[0]!.id, '');
    const posts = calls('/v1/jobs');
    expect(posts.map((l) => l.status)).toEqual([401, 202]);
    expect(jar.get('sv_csrf')).not.toBe(before);
    expect(posts[1]!.csrfHeader).toBe(jar.get('sv_csrf'));
  });

  test('concurrent 401s share one refresh', async () => {
    api.expireAccess();
    const [a, j, w] = await Promise.all([
      client.listAssets({ limit: 10, offset: 0 }),
      client.listJobs({ limit: 10, offset: 0 }),
      client.listWebhooks(),
    ]);
    expect([a.length, j.length, w.length]).toEqual([3, 2, 0]);
    expect(api.state.refreshCalls).toBe(1);
  });

  test('a failed refresh ends the session without repeating the request', async () => {
    api.expireAccess();
    api.state.refresh.clear();
    const err = await client.me().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).status).toBe(401);
    expect((err as ApiError).message).toBe('invalid token');
    expect(calls('/v1/me')).toHaveLength(1);
    expect(api.state.refreshCalls).toBe(1);
    expect(lost).toBe(1);
  });

  test('a second 401 after a successful refresh is final', async () => {
    // The refresh succeeds but the new access token is refused as well.
    api.expireAccess();
    api.state.deadAccess = true;
    const err = await client.listEvents({ limit: 5, offset: 0 }).catch((e: unknown) => e);
    expect((err as ApiError).status).toBe(401);
    expect(calls('/v1/events')).toHaveLength(2);
    expect(api.state.refreshCalls).toBe(1);
    expect(lost).toBe(1);
  });

  test.each<[string, () => Promise<unknown>, string, string]>([
    ['login', () => client.login('acme', 'ops@acme.test', 'wrong'), '/v1/auth/login', 'invalid credentials'],
    ['refresh', () => client.request('POST', '/v1/auth/refresh'), '/v1/auth/refresh', 'invalid refresh token'],
  ])('a 401 from %s is answered as is', async (_name, call, path, message) => {
    api.state.refresh.clear();
    api.expireAccess();
    const err = await call().catch((e: unknown) => e);
    expect((err as ApiError).status).toBe(401);
    expect((err as ApiError).message).toBe(message);
    expect(calls(path)).toHaveLength(1);
    expect(calls('/v1/auth/refresh').length).toBe(path === '/v1/auth/refresh' ? 1 : 0);
    expect(lost).toBe(0);
  });
});

describe('CSRF header', () => {
  const zeroId = '00000000-0000-4000-8000-000000000000';
  test.each<[string, () => Promise<unknown>, () => string]>([
    ['POST', () => client.createWebhook('https://hooks.test/x', ['job.failed']), () => '/v1/webhooks'],
    ['DELETE', () => client.deleteWebhook(zeroId), () => `/v1/webhooks/${zeroId}`],
    ['POST playback', () => client.playback(api.state.assets[0]!.id), () => `/v1/assets/${api.state.assets[0]!.id}/playback`],
  ])('%s sends the sv_csrf cookie value', async (_m, call, path) => {
    await call();
    const [entry] = calls(path());
    expect(entry?.status).toBeLessThan(300);
    expect(entry?.csrfHeader).toBeTruthy();
    expect(entry?.csrfHeader).toBe(entry?.csrfCookie);
  });

  test('GET sends none', async () => {
    await client.listAudit({ limit: 5, offset: 0 });
    expect(calls('/v1/audit')[0]?.csrfHeader).toBeUndefined();
  });
});

describe('answers', () => {
  test('the "error" member of an error body becomes the message', async () => {
    const err = await client.pullAsset('https://src.test/404.mp4', '').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).status).toBe(502);
    expect((err as ApiError).message).toBe('ingest: pull status 404');
  });

  test('a plain-text error body is shown as text', async () => {
    api.state.failNext.set('/v1/jobs', { status: 503, body: 'upstream unavailable\n', contentType: 'text/plain' });
    const err = await client.listJobs({ limit: 5, offset: 0 }).catch((e: unknown) => e);
    expect((err as ApiError).status).toBe(503);
    expect((err as ApiError).message).toBe('upstream unavailable');
  });

  test('a success answer that is not JSON is an error, not a crash', async () => {
    api.state.failNext.set('/v1/events', { status: 200, body: '<!doctype html><title>x</title>', contentType: 'text/html' });
    const err = await client.listEvents({ limit: 5, offset: 0 }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect((err as ApiError).message).toBe('unexpected answer from /v1/events');
  });

  test('204 resolves without a body and paging reaches the server', async () => {
    const { id } = await client.createWebhook('https://hooks.test/y', []);
    await expect(client.deleteWebhook(id)).resolves.toBeUndefined();
    expect(await client.listWebhooks()).toEqual([]);
    const page = await client.listAssets({ limit: 2, offset: 2 });
    expect(page.map((a) => a.id)).toEqual([api.state.assets[2]!.id]);
  });

  test('an unreachable server is reported as status 0', async () => {
    const offline = new ApiClient({ base: 'http://127.0.0.1:9', readCookie: () => undefined });
    const err = await offline.me().catch((e: unknown) => e);
    expect((err as ApiError).status).toBe(0);
  });

  test('logout clears the session cookies', async () => {
    await client.logout();
    expect(jar.get('sv_csrf')).toBeUndefined();
    const err = await client.me().catch((e: unknown) => e);
    expect((err as ApiError).message).toBe('missing credentials');
    expect(lost).toBe(1);
  });
});
