import { afterEach, beforeEach, expect, test } from 'vitest';
import { randomBytes } from 'node:crypto';
import { ApiClient } from '../../webui/src/api';
import { startUpload } from '../../webui/src/upload';
import { type FakeApi, startFakeApi } from './fake-api';
import { type Jar, cookieJar } from './cookie-jar';

let api: FakeApi;
let jar: Jar;
let client: ApiClient;
let lost: number;

beforeEach(async () => {
  api = await startFakeApi();
  jar = cookieJar();
  lost = 0;
  client = new ApiClient({ base: api.url, fetch: jar.fetch, readCookie: jar.get, onSessionLost: () => lost++ });
  const u = api.state.user;
  await client.login(u.tenantSlug, u.email, u.password);
});

afterEach(() => api.close());

function upload(data: Buffer, opts: { tenantId?: string } = {}) {
  // tus-js-client under Node has no cookie jar: send the jar's cookies as
  // a browser would, read afresh for every request.
  const requestHeaders = () => ({ Cookie: [...jar.cookies].map(([k, v]) => `${k}=${v}`).join('; ') });
  const progress: number[] = [];
  return new Promise<{ progress: number[]; error: string }>((resolve) => {
    void startUpload(
      data as unknown as File,
      'clip.MP4',
      { client, tenantId: opts.tenantId ?? api.state.user.tenantId, userId: api.state.user.id, chunkSize: 64 * 1024, requestHeaders },
      {
        onProgress: (sent) => progress.push(sent),
        onSuccess: () => resolve({ progress, error: '' }),
        onError: (message) => resolve({ progress, error: message }),
      },
    );
  });
}

test('a file arrives whole with its tenant and name', async () => {
  const data = randomBytes(200 * 1024);
  const r = await upload(data);
  expect(r.error).toBe('');
  const [up] = [...api.state.uploads.values()];
  expect(up?.metadata).toEqual({ tenant_id: api.state.user.tenantId, filename: 'clip.MP4' });
  expect(up?.data.equals(data)).toBe(true);
  expect(r.progress.at(-1)).toBe(data.length);
});

test('an access token expiring mid-upload is renewed and the upload goes on', async () => {
  const data = randomBytes(256 * 1024);
  api.state.expireAfterPatches = 1;
  const r = await upload(data);
  expect(r.error).toBe('');
  expect(api.state.refreshCalls).toBe(1);
  const [up] = [...api.state.uploads.values()];
  expect(up?.data.equals(data)).toBe(true);
  expect(lost).toBe(0);
});

test('an upload whose session cannot be renewed fails and ends the session', async () => {
  api.state.expireAfterPatches = 1;
  api.state.refresh.clear();
  const r = await upload(randomBytes(256 * 1024));
  expect(r.error).toBe('invalid token');
  expect(lost).toBe(1);
});

test('an upload for another tenant is refused', async () => {
  const r = await upload(randomBytes(1024), { tenantId: '00000000-0000-4000-8000-000000000000' });
  expect(r.error).toBe('upload refused for this tenant');
  expect(api.state.uploads.size).toBe(0);
});
