import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import type { Playback } from '../api';
import { useApp } from '../context';
import { codecs, dimensions, formatBytes, formatDate, formatDuration } from '../format';
import { useInterval, useLoad } from '../hooks';
import { Link, navigate } from '../router';
import { Player } from '../components/Player';
import { ErrorNote, PageHeader, ProgressBar, Spinner, StatusBadge } from '../components/ui';

const settling = new Set(['created', 'uploading', 'pulling', 'probing']);

export function AssetDetailPage({ id }: { id: string }) {
  const { client } = useApp();
  const asset = useLoad((s) => client.getAsset(id, s), `asset:${id}`);
  // Jobs have no per-asset list; the newest page is enough to find the
  // recent ones.
  const jobs = useLoad((s) => client.listJobs({ limit: 200, offset: 0 }, s), `asset-jobs:${id}`);
  const a = asset.data;
  const assetJobs = (jobs.data ?? []).filter((j) => j.asset_id === id);
  const jobsBusy = assetJobs.some((j) => j.status === 'queued' || j.status === 'running' || j.status === 'pending');
  useInterval(asset.reload, 3000, !!a && settling.has(a.status));
  useInterval(jobs.reload, 3000, jobsBusy);

  useEffect(() => {
    document.title = `${a?.name || 'Asset'} · Selvarinth`;
  }, [a?.name]);

  if (!a) {
    return (
      <>
        <PageHeader title="Asset" />
        <ErrorNote message={asset.error} />
        {asset.loading ? <Spinner /> : null}
      </>
    );
  }

  return (
    <>
      <nav class="crumbs" aria-label="Breadcrumb">
        <Link href="/">Assets</Link> <span aria-hidden="true">/</span>
      </nav>
      <PageHeader title={a.name || 'Untitled'}>
        <StatusBadge status={a.status} />
      </PageHeader>
      <ErrorNote message={asset.error} />
      <div class="panel-grid">
        <section class="panel" aria-labelledby="props-title">
          <h2 id="props-title">Details</h2>
          <dl class="props">
            <dt>ID</dt>
            <dd>
              <code>{a.id}</code>
            </dd>
            <dt>Duration</dt>
            <dd>{formatDuration(a.duration_secs)}</dd>
            <dt>Resolution</dt>
            <dd>{dimensions(a.width, a.height)}</dd>
            <dt>Codecs</dt>
            <dd>{codecs(a.video_codec, a.audio_codec)}</dd>
            {a.size_bytes !== undefined ? (
              <>
                <dt>Size</dt>
                <dd>{formatBytes(a.size_bytes)}</dd>
              </>
            ) : null}
            <dt>Source</dt>
            <dd>{a.source_key ? <code>{a.source_key}</code> : '—'}</dd>
            <dt>Created</dt>
            <dd>{formatDate(a.created_at)}</dd>
          </dl>
        </section>
        <section class="panel" aria-labelledby="tx-title">
          <h2 id="tx-title">Transcode</h2>
          <TranscodeForm assetId={a.id} ready={a.status === 'ready'} />
        </section>
      </div>
      <PlaybackPanel assetId={a.id} name={a.name} ready={a.status === 'ready'} />
      <section class="panel" aria-labelledby="jobs-title">
        <h2 id="jobs-title">Jobs</h2>
        <ErrorNote message={jobs.error} />
        {jobs.data && assetJobs.length === 0 ? <p class="muted">No recent jobs for this asset.</p> : null}
        {assetJobs.length > 0 ? (
          <ul class="job-list">
            {assetJobs.map((j) => (
              <li key={j.id}>
                <Link href={`/jobs/${j.id}`}>
                  <code>{j.id.slice(0, 8)}</code>
                </Link>
                <StatusBadge status={j.status} />
                <span class="muted">{j.preset}</span>
                <ProgressBar value={j.progress} label={`Progress of job ${j.id.slice(0, 8)}`} />
              </li>
            ))}
          </ul>
        ) : null}
      </section>
    </>
  );
}

function TranscodeForm({ assetId, ready }: { assetId: string; ready: boolean }) {
  const { client } = useApp();
  const [preset, setPreset] = useState('default');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const submit = async (e: JSX.TargetedEvent<HTMLFormElement>) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const jobId = await client.createJob(assetId, preset.trim());
      navigate(`/jobs/${jobId}`);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
      setBusy(false);
    }
  };

  return (
    <form onSubmit={submit}>
      <p class="muted small">Builds the encrypted HLS ladder for playback.</p>
      <label>
        Preset
        <input value={preset} onInput={(e) => setPreset(e.currentTarget.value)} disabled={busy} />
      </label>
      <ErrorNote message={error} />
      <div class="form-actions">
        <button type="submit" class="btn btn-primary" disabled={busy || !ready}>
          {busy ? 'Starting…' : 'Start transcode'}
        </button>
        {!ready ? <span class="muted small">Available once the asset is ready.</span> : null}
      </div>
    </form>
  );
}

function PlaybackPanel({ assetId, name, ready }: { assetId: string; name: string; ready: boolean }) {
  const { client } = useApp();
  const [playback, setPlayback] = useState<Playback | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const play = async () => {
    setBusy(true);
    setError('');
    try {
      setPlayback(await client.playback(assetId));
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    }
    setBusy(false);
  };

  return (
    <section class="panel" aria-labelledby="play-title">
      <div class="panel-head">
        <h2 id="play-title">Playback</h2>
        <button type="button" class="btn btn-primary" onClick={play} disabled={!ready || busy}>
          {busy ? 'Requesting…' : playback ? 'New link' : '▶ Play'}
        </button>
      </div>
      <ErrorNote message={error} />
      {playback ? (
        <>
          <Player url={playback.url} title={name || assetId} />
          <p class="muted small">
            Link valid until {new Date(playback.expires_at * 1000).toLocaleString()}.{' '}
            <a href={playback.url} target="_blank" rel="noreferrer">
              Master playlist
            </a>
          </p>
        </>
      ) : (
        <p class="muted small">{ready ? 'Plays the transcoded ladder through the edge.' : 'Available once the asset is ready and transcoded.'}</p>
      )}
    </section>
  );
}
