// The one upload of this browser tab, kept above the pages so that moving
// around the Control Room does not stop it.

import { createContext } from 'preact';
import { useCallback, useContext, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { ApiClient } from './api';
import type { Session } from './context';
import { type UploadHandle, startUpload } from './upload';

export type UploadState =
  | { kind: 'idle' }
  | { kind: 'starting'; name: string }
  | { kind: 'running'; name: string; sent: number; total: number; paused: boolean }
  | { kind: 'done'; name: string }
  | { kind: 'error'; name: string; message: string; resumable: boolean };

export interface Uploader {
  state: UploadState;
  // Counts finished uploads, so pages can refresh when it changes.
  finished: number;
  begin(file: File): void;
  pause(): void;
  resume(): void;
  cancel(): void;
  clear(): void;
}

export const UploadContext = createContext<Uploader | null>(null);

export function useUploads(): Uploader {
  const v = useContext(UploadContext);
  if (!v) throw new Error('useUploads outside the signed-in application');
  return v;
}

export function isActive(s: UploadState): boolean {
  return s.kind === 'starting' || s.kind === 'running';
}

export function useUploader(client: ApiClient, session: Session): Uploader {
  const [state, setState] = useState<UploadState>({ kind: 'idle' });
  const [finished, setFinished] = useState(0);
  const handle = useRef<UploadHandle | null>(null);

  // Leaving the page would drop the upload; the browser asks first.
  useEffect(() => {
    if (!isActive(state)) return;
    const warn = (e: BeforeUnloadEvent) => e.preventDefault();
    window.addEventListener('beforeunload', warn);
    return () => window.removeEventListener('beforeunload', warn);
  }, [state.kind]);

  // Signing out ends the upload with the session.
  useEffect(() => () => void handle.current?.pause(), []);

  const begin = useCallback(
    (f: File) => {
      setState({ kind: 'starting', name: f.name });
      startUpload(
        f,
        f.name,
        { client, tenantId: session.me.tenant_id, userId: session.me.user_id },
        {
          onProgress: (sent, total) =>
            setState((s) => ({ kind: 'running', name: f.name, sent, total, paused: s.kind === 'running' && s.paused })),
          onSuccess: () => {
            handle.current = null;
            setState({ kind: 'done', name: f.name });
            setFinished((n) => n + 1);
          },
          onError: (message) => setState({ kind: 'error', name: f.name, message, resumable: true }),
        },
      ).then(
        (h) => {
          handle.current = h;
        },
        (err: unknown) =>
          setState({ kind: 'error', name: f.name, message: err instanceof Error ? err.message : String(err), resumable: false }),
      );
    },
    [client, session.me.tenant_id, session.me.user_id],
  );

  return useMemo(
    () => ({
      state,
      finished,
      begin,
      pause: () => {
        handle.current?.pause();
        setState((s) => (s.kind === 'running' ? { ...s, paused: true } : s));
      },
      resume: () => {
        handle.current?.resume();
        setState((s) => (s.kind === 'running' ? { ...s, paused: false } : s.kind === 'error' ? { kind: 'starting', name: s.name } : s));
      },
      cancel: () => {
        void handle.current?.cancel();
        handle.current = null;
        setState({ kind: 'idle' });
      },
      clear: () => setState((s) => (isActive(s) ? s : { kind: 'idle' })),
    }),
    [state, finished, begin],
  );
}
