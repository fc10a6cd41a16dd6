// Resumable uploads with tus-js-client under /v1/uploads/. The access token
// travels in the session cookie; when it expires mid-upload the session is
// renewed once through the API client and the upload goes on from the
// offset the server reports.

import type { DetailedError, HttpRequest, Upload, UploadOptions } from 'tus-js-client';
import type { ApiClient } from './api';

export interface UploadHandle {
  pause(): void;
  resume(): void;
  cancel(): Promise<void>;
}

export interface UploadCallbacks {
  onProgress(sent: number, total: number): void;
  onSuccess(): void;
  onError(message: string): void;
}

export interface UploadTarget {
  client: ApiClient;
  tenantId: string;
  userId: string;
  chunkSize?: number;
  // Extra headers for each request, read when it is sent; for clients
  // without a browser's cookie jar.
  requestHeaders?: () => Record<string, string>;
}

// Chunks keep a retry after a dropped connection or an expired session
// from resending the whole file.
const defaultChunkSize = 32 * 1024 * 1024;

// `file` is a File in the browser; tus-js-client also takes a Buffer, which
// the tests use under Node.
export async function startUpload(file: File, name: string, target: UploadTarget, cb: UploadCallbacks): Promise<UploadHandle> {
  const tus = await import('tus-js-client');
  const { client } = target;
  let pendingRefresh: Promise<boolean> | null = null;
  let refreshed = false;

  const options: UploadOptions = {
    endpoint: `${client.base}/v1/uploads/`,
    chunkSize: target.chunkSize ?? defaultChunkSize,
    retryDelays: [0, 1000, 3000, 5000, 10000],
    metadata: { tenant_id: target.tenantId, filename: name },
    // Resume only this user's own earlier upload of the same file.
    fingerprint: async (f, o) => {
      const fp: string | null = await tus.defaultOptions.fingerprint(f, o);
      // No fingerprint (not a File) means the upload is not remembered.
      return (fp ? `${fp}-${target.tenantId}-${target.userId}` : fp) as string;
    },
    removeFingerprintOnSuccess: true,
    onBeforeRequest: async (req: HttpRequest) => {
      if (pendingRefresh) await pendingRefresh;
      const xhr: unknown = req.getUnderlyingObject();
      if (typeof XMLHttpRequest !== 'undefined' && xhr instanceof XMLHttpRequest) xhr.withCredentials = true;
      const extra = { ...target.requestHeaders?.(), ...client.changeHeaders(req.getMethod()) };
      for (const [k, v] of Object.entries(extra)) req.setHeader(k, v);
    },
    onShouldRetry: (err: DetailedError, attempt: number, opts: UploadOptions) => {
      const status = err.originalResponse?.getStatus() ?? 0;
      if (status === 401) {
        if (refreshed) return false;
        refreshed = true;
        pendingRefresh = client.refresh().finally(() => {
          pendingRefresh = null;
        });
        return true;
      }
      const fallback = tus.defaultOptions.onShouldRetry;
      return fallback ? fallback(err, attempt, opts) : false;
    },
    onChunkComplete: () => {
      // Progress was made with the current session; allow another renewal
      // for a later expiry.
      refreshed = false;
    },
    onProgress: (sent, total) => cb.onProgress(sent, total),
    onSuccess: () => cb.onSuccess(),
    onError: (err) => {
      const status = (err as Partial<DetailedError>).originalResponse?.getStatus() ?? 0;
      if (status === 401) client.sessionLost();
      cb.onError(describe(err));
    },
  };

  const upload: Upload = new tus.Upload(file, options);
  const previous = await upload.findPreviousUploads();
  const last = previous[0];
  if (last) upload.resumeFromPreviousUpload(last);
  upload.start();
  return {
    pause: () => void upload.abort(false),
    resume: () => upload.start(),
    cancel: () => upload.abort(true),
  };
}

function describe(err: Error): string {
  const res = (err as Partial<DetailedError>).originalResponse;
  if (res) {
    const body = res.getBody();
    try {
      const parsed: unknown = JSON.parse(body);
      if (parsed && typeof parsed === 'object' && 'error' in parsed && typeof parsed.error === 'string') {
        return parsed.error;
      }
    } catch {
      // not JSON
    }
    const status = res.getStatus();
    if (status === 403) return 'upload refused for this tenant';
    if (body && body.length < 200) return body;
    return `upload failed with status ${status}`;
  }
  return 'upload interrupted: check the connection and resume';
}
