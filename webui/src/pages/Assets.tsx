import type { JSX } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Asset } from '../api';
import { useApp } from '../context';
import { codecs, dimensions, formatBytes, formatDate, formatDuration } from '../format';
import { useInterval, useLoad } from '../hooks';
import { Link, navigate } from '../router';
import { isActive, useUploads } from '../uploads';
import { ErrorNote, PageHeader, Pager, ProgressBar, StatusBadge, pageSize, readOffset, ListTable } from '../components/ui';

const settling = new Set(['created', 'uploading', 'pulling', 'probing']);

export function AssetsPage({ query }: { query: URLSearchParams }) {
  const { client } = useApp();
  const offset = readOffset(query);
  const list = useLoad((s) => client.listAssets({ limit: pageSize, offset }, s), `assets:${offset}`);
  // After an upload the asset row appears only once the server has taken
  // the file, so keep looking for a while.
  const [watchUntil, setWatchUntil] = useState(0);
  const busy = list.data?.some((a) => settling.has(a.status)) ?? false;
  const { finished } = useUploads();
  const seenFinished = useRef(finished);
  useEffect(() => {
    if (finished === seenFinished.current) return;
    seenFinished.current = finished;
    setWatchUntil(Date.now() + 60_000);
    list.reload();
  }, [finished]);
  useInterval(list.reload, 3000, busy || watchUntil > Date.now());

  useEffect(() => {
    document.title = 'Assets · Selvarinth';
  }, []);

  const assets = list.data ?? [];
  const withSize = assets.some((a) => a.size_bytes !== undefined);
  return (
    <>
      <PageHeader title="Assets" />
      <div class="panel-grid">
        <UploadPanel />
        <PullPanel />
      </div>
      <section class="panel" aria-labelledby="assets-list">
        <h2 id="assets-list" class="visually-hidden">
          Asset list
        </h2>
        <ErrorNote message={list.error} />
        <ListTable
          list={list}
          empty={<>No assets yet. Upload a video or pull one from a URL.</>}
          columns={['Name', 'Status', 'Resolution', 'Codecs', 'Created']}
          row={(a) => (
            <AssetRow key={a.id} asset={a} withSize={withSize} />
          )}
        />
        <Pager path="/" offset={offset} count={assets.length} />
      </section>
    </>
  );
}

function AssetRow({ asset: a, withSize }: { asset: Asset; withSize: boolean }) {
  return (
    <tr>
      <td>
        <Link href={`/assets/${a.id}`} class="strong">
          {a.name || 'Untitled'}
        </Link>
      </td>
      <td>
        <StatusBadge status={a.status} />
      </td>
      <td class="num">{formatDuration(a.duration_secs)}</td>
      <td>{dimensions(a.width, a.height)}</td>
      <td>{codecs(a.video_codec, a.audio_codec)}</td>
      {withSize ? <td class="num">{formatBytes(a.size_bytes)}</td> : null}
      <td class="nowrap">{formatDate(a.created_at)}</td>
    </tr>
  );
}

function UploadPanel() {
  const up = useUploads();
  const { state } = up;
  const [file, setFile] = useState<File | null>(null);
  const [dragging, setDragging] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (state.kind !== 'done') return;
    setFile(null);
    if (input.current) input.current.value = '';
  }, [state.kind]);

  const submit = (e: JSX.TargetedEvent<HTMLFormElement>) => {
    e.preventDefault();
    if (file) up.begin(file);
  };

  const pick = (f: File | null | undefined) => {
    setFile(f ?? null);
    up.clear();
  };

  const active = isActive(state);
  const paused = state.kind === 'running' && state.paused;
  return (
    <section class="panel" aria-labelledby="upload-title">
      <h2 id="upload-title">Upload a video</h2>
      <form onSubmit={submit}>
        <label
          class={`dropzone${dragging ? ' dropzone-active' : ''}`}
          onDragOver={(e) => {
            e.preventDefault();
            setDragging(true);
          }}
          onDragLeave={() => setDragging(false)}
          onDrop={(e) => {
            e.preventDefault();
            setDragging(false);
            if (!active) pick(e.dataTransfer?.files[0]);
          }}
        >
          <input ref={input} type="file" accept="video/*,.mkv,.mov,.mp4,.webm,.ts" disabled={active} onChange={(e) => pick(e.currentTarget.files?.[0])} />
          {file ? <span class="muted small">{formatBytes(file.size)}</span> : <span class="muted small">or drop a video here</span>}
        </label>
        {state.kind === 'running' || state.kind === 'starting' ? (
          <div class="upload-status" aria-live="polite">
            <ProgressBar value={state.kind === 'running' && state.total ? (state.sent / state.total) * 100 : 0} label={`Upload of ${state.name}`} />
            <span class="muted small">
              {state.kind === 'running' ? `${formatBytes(state.sent)} of ${formatBytes(state.total)}${paused ? ' · paused' : ''}` : 'Starting…'}
            </span>
          </div>
        ) : null}
        {state.kind === 'done' ? (
          <p class="note note-ok" role="status">
            {state.name} uploaded. It appears below once it has been probed.
          </p>
        ) : null}
        {state.kind === 'error' ? <ErrorNote message={`${state.name}: ${state.message}`} /> : null}
        <div class="form-actions">
          {state.kind === 'running' ? (
            <>
              <button type="button" class="btn" onClick={paused ? up.resume : up.pause}>
                {paused ? 'Resume' : 'Pause'}
              </button>
              <button type="button" class="btn btn-danger-quiet" onClick={up.cancel}>
                Cancel
              </button>
            </>
          ) : state.kind === 'error' && state.resumable ? (
            <>
              <button type="button" class="btn btn-primary" onClick={up.resume}>
                Retry
              </button>
              <button type="button" class="btn btn-danger-quiet" onClick={up.cancel}>
                Cancel
              </button>
            </>
          ) : (
            <button type="submit" class="btn btn-primary" disabled={!file || active}>
              Upload
            </button>
          )}
        </div>
      </form>
    </section>
  );
}

function PullPanel() {
  const { client } = useApp();
  const [url, setUrl] = useState('');
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const submit = async (e: JSX.TargetedEvent<HTMLFormElement>) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const id = await client.pullAsset(url.trim(), name.trim());
      navigate(`/assets/${id}`);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
      setBusy(false);
    }
  };

  return (
    <section class="panel" aria-labelledby="pull-title">
      <h2 id="pull-title">Pull from a URL</h2>
      <form onSubmit={submit}>
        <label>
          Source URL
          <input type="url" required placeholder="https://example.com/video.mp4" value={url} onInput={(e) => setUrl(e.currentTarget.value)} disabled={busy} />
        </label>
        <label>
          <span>
            Name <span class="muted">(optional)</span>
          </span>
          <input value={name} onInput={(e) => setName(e.currentTarget.value)} disabled={busy} />
        </label>
        <ErrorNote message={error} />
        <div class="form-actions">
          <button type="submit" class="btn btn-primary" disabled={busy || !url.trim()}>
            {busy ? 'Pulling…' : 'Pull'}
          </button>
          {busy ? <span class="muted small">The server downloads and probes the file before answering.</span> : null}
        </div>
      </form>
    </section>
  );
}
