import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { EventSource } from 'eventsource';
import { ApiClient, type Job } from '../../webui/src/api';
import { type JobUpdate, followJob, parseUpdate } from '../../webui/src/progress';
import { type FakeApi, startFakeApi } from './fake-api';
import { type Jar, cookieJar } from './cookie-jar';

let api: FakeApi;
let jar: Jar;
let client: ApiClient;

beforeEach(async () => {
  api = await startFakeApi();
  jar = cookieJar();
  client = new ApiClient({ base: api.url, fetch: jar.fetch, readCookie: jar.get });
  const u = api.state.user;
  await client.login(u.tenantSlug, u.email, u.password);
});

afterEach(() => api.close());

function addJob(status: Job['status'], progress: number): Job {
  const job: Job = { id: crypto.randomUUID(), asset_id: crypto.randomUUID(), status, progress, preset: 'default', output_key: '', error: '' };
  api.state.jobs.push(job);
  return job;
}

// Follows until the end and returns every update and the final job.
function follow(jobId: string): Promise<{ updates: JobUpdate[]; final: Job | null; streams: number }> {
  return new Promise((resolve, reject) => {
    const updates: JobUpdate[] = [];
    const timer = setTimeout(() => reject(new Error(`no end; updates ${JSON.stringify(updates)}`)), 8000);
    followJob(jobId, {
      client,
      eventSource: (url) => new EventSource(url, { fetch: jar.fetch }),
      retryMs: 20,
      onUpdate: (u) => updates.push(u),
      onEnd: (final) => {
        clearTimeout(timer);
        const streams = api.log.filter((l) => l.path === `/v1/jobs/${jobId}/events` && l.status === 200).length;
        resolve({ updates, final, streams });
      },
    });
  });
}

describe('following a job', () => {
  test('updates arrive in order and the stream ends on completion', async () => {
    const job = addJob('running', 5);
    api.state.scripts.set(job.id, { updates: [10, 55, 100] });
    const r = await follow(job.id);
    expect(r.updates).toEqual([
      { progress: 5, status: 'running' },
      { progress: 10, status: 'running' },
      { progress: 55, status: 'running' },
      { progress: 100, status: 'completed' },
    ]);
    // The final job row carries what the stream does not: the output key.
    expect(r.final?.output_key).toContain(job.asset_id);
    expect(r.streams).toBe(1);
  });

  test('a finished job ends after its first event', async () => {
    const job = addJob('failed', 40);
    const r = await follow(job.id);
    expect(r.updates).toEqual([{ progress: 40, status: 'failed' }]);
    expect(r.final?.status).toBe('failed');
  });

  test('a failure hidden by a cut stream is found by reading the job', async () => {
    const job = addJob('running', 0);
    api.state.scripts.set(job.id, { updates: [20], end: 'fail' });
    const r = await follow(job.id);
    expect(r.updates.at(-1)).toEqual({ progress: 20, status: 'failed' });
    expect(r.final?.error).toContain('ffmpeg failed');
  });

  test('a stream refused for an expired session resumes after a refresh', async () => {
    const job = addJob('running', 30);
    api.state.scripts.set(job.id, { updates: [100] });
    api.expireAccess();
    const r = await follow(job.id);
    expect(api.state.refreshCalls).toBe(1);
    expect(r.updates.at(-1)).toEqual({ progress: 100, status: 'completed' });
    expect(r.final?.status).toBe('completed');
  });

  test('a stream cut while the job runs is reopened', async () => {
    const job = addJob('running', 0);
    api.state.scripts.set(job.id, { updates: [25], end: 'cut', next: { updates: [100] } });
    const r = await follow(job.id);
    expect(r.streams).toBe(2);
    expect(r.updates[1]).toEqual({ progress: 25, status: 'running' });
    expect(r.updates.at(-1)).toEqual({ progress: 100, status: 'completed' });
  });

  test('stopping closes the stream and silences updates', async () => {
    const job = addJob('running', 0);
    api.state.scripts.set(job.id, { updates: [10, 20, 30, 100], stepMs: 150 });
    const updates: JobUpdate[] = [];
    const stop = followJob(job.id, {
      client,
      eventSource: (url) => new EventSource(url, { fetch: jar.fetch }),
      onUpdate: (u) => updates.push(u),
    });
    await expect.poll(() => updates.length).toBe(2);
    stop();
    await new Promise((r) => setTimeout(r, 700));
    expect(updates).toHaveLength(2);
  });
});

test.each([
  ['data of the documented form', '{"progress":42,"status":"running"}', { progress: 42, status: 'running' }],
  ['a missing member', '{"progress":42}', null],
  ['a wrongly typed member', '{"progress":"42","status":"running"}', null],
  ['not JSON', 'ping', null],
])('parseUpdate: %s', (_name, data, want) => {
  expect(parseUpdate(data)).toEqual(want);
});
