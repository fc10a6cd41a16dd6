// Follows one job's progress over its server-sent event stream.
//
// The server ends a stream on a "completed" event, on a terminal first
// event, and in any case about 30 s after it opened; it never reports a
// failure after the first event. So whenever a stream ends or fails we read
// the job once through the API client (which renews an expired session) and
// open a new stream only while the job is still unfinished.

import { type ApiClient, ApiError, type Job, type JobStatus, isTerminal } from './api';

export interface JobUpdate {
  progress: number;
  status: JobStatus;
}

// The part of the EventSource interface used here, so tests can pass another
// implementation of the same standard.
export interface EventSourceLike {
  readonly readyState: number;
  onmessage: ((ev: MessageEvent) => void) | null;
  onerror: ((ev: Event) => void) | null;
  close(): void;
}

export type EventSourceFactory = (url: string) => EventSourceLike;

export interface FollowOptions {
  client: ApiClient;
  onUpdate: (u: JobUpdate) => void;
  // Called once with the job as read after it reached a terminal status.
  onEnd?: (job: Job | null) => void;
  // Called when reading the job fails; following goes on.
  onError?: (message: string) => void;
  eventSource?: EventSourceFactory;
  // Pause before reopening a stream; doubled after each stream that ended
  // without any event, up to maxRetryMs.
  retryMs?: number;
  maxRetryMs?: number;
}

export function parseUpdate(data: string): JobUpdate | null {
  try {
    const v: unknown = JSON.parse(data);
    if (v && typeof v === 'object' && 'progress' in v && 'status' in v) {
      const { progress, status } = v as { progress: unknown; status: unknown };
      if (typeof progress === 'number' && typeof status === 'string') {
        return { progress, status: status as JobStatus };
      }
    }
  } catch {
    // ignore malformed lines
  }
  return null;
}

const browserEventSource: EventSourceFactory = (url) => new EventSource(url, { withCredentials: true });

// Starts following; the returned function stops it.
export function followJob(jobId: string, opts: FollowOptions): () => void {
  const open = opts.eventSource ?? browserEventSource;
  const baseDelay = opts.retryMs ?? 1000;
  const maxDelay = opts.maxRetryMs ?? 15000;
  const url = `${opts.client.base}/v1/jobs/${encodeURIComponent(jobId)}/events`;
  let stopped = false;
  let source: EventSourceLike | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let delay = baseDelay;

  const stop = () => {
    stopped = true;
    source?.close();
    source = null;
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };

  const finish = (job: Job | null) => {
    stop();
    opts.onEnd?.(job);
  };

  const connect = () => {
    timer = null;
    if (stopped) return;
    let sawEvent = false;
    const es = open(url);
    source = es;
    es.onmessage = (ev) => {
      const u = parseUpdate(String(ev.data));
      if (!u || stopped) return;
      sawEvent = true;
      delay = baseDelay;
      opts.onUpdate(u);
      if (isTerminal(u.status)) {
        // The job row has the output key or the error text the stream lacks.
        es.close();
        source = null;
        void opts.client.getJob(jobId).then(
          (job) => stopped || finish(job),
          () => stopped || finish(null),
        );
      }
    };
    es.onerror = () => {
      // Handle every end ourselves rather than letting the browser retry:
      // a 401 closes an EventSource for good, and a stream cut by the
      // server's write limit may hide a failure.
      es.close();
      if (source === es) source = null;
      if (stopped) return;
      if (!sawEvent) delay = Math.min(delay * 2, maxDelay);
      void recover();
    };
  };

  const recover = async () => {
    try {
      const job = await opts.client.getJob(jobId);
      if (stopped) return;
      opts.onUpdate({ progress: job.progress, status: job.status });
      if (isTerminal(job.status)) {
        finish(job);
        return;
      }
    } catch (err) {
      if (stopped) return;
      opts.onError?.(err instanceof Error ? err.message : String(err));
      // A lost session, a job that is gone or a refused id will not heal.
      if (err instanceof ApiError && err.status >= 400 && err.status < 500) {
        stop();
        return;
      }
    }
    timer = setTimeout(connect, delay);
  };

  connect();
  return stop;
}
