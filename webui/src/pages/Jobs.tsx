import { useEffect, useState } from 'preact/hooks';
import { type Job, isTerminal } from '../api';
import { useApp } from '../context';
import { useInterval, useLoad } from '../hooks';
import { type JobUpdate, followJob } from '../progress';
import { Link } from '../router';
import { ErrorNote, PageHeader, Pager, ProgressBar, Spinner, StatusBadge, pageSize, readOffset, ListTable } from '../components/ui';

export function JobsPage({ query }: { query: URLSearchParams }) {
  const { client } = useApp();
  const offset = readOffset(query);
  const list = useLoad((s) => client.listJobs({ limit: pageSize, offset }, s), `jobs:${offset}`);
  const jobs = list.data ?? [];
  useInterval(list.reload, 3000, jobs.some((j) => !isTerminal(j.status)));

  useEffect(() => {
    document.title = 'Jobs · Selvarinth';
  }, []);

  return (
    <>
      <PageHeader title="Jobs" />
      <section class="panel">
        <ErrorNote message={list.error} />
        <ListTable
          list={list}
          empty={<>No jobs yet. Start a transcode from an asset's page.</>}
          columns={['Job', 'Asset', 'Status', 'Progress', 'Preset', 'Error']}
          row={(j) => (
            <tr key={j.id}>
              <td>
                <Link href={`/jobs/${j.id}`} class="strong">
                  <code>{j.id.slice(0, 8)}</code>
                </Link>
              </td>
              <td>
                <Link href={`/assets/${j.asset_id}`}>
                  <code>{j.asset_id.slice(0, 8)}</code>
                </Link>
              </td>
              <td>
                <StatusBadge status={j.status} />
              </td>
              <td class="cell-progress">
                <ProgressBar value={j.progress} label={`Progress of job ${j.id.slice(0, 8)}`} />
              </td>
              <td>{j.preset}</td>
              <td class="cell-error">{j.error}</td>
            </tr>
          )}
        />
        <Pager path="/jobs" offset={offset} count={jobs.length} />
      </section>
    </>
  );
}

export function JobDetailPage({ id }: { id: string }) {
  const { client } = useApp();
  const loaded = useLoad((s) => client.getJob(id, s), `job:${id}`);
  const [job, setJob] = useState<Job | undefined>(undefined);
  const [live, setLive] = useState(false);
  const [streamError, setStreamError] = useState('');

  useEffect(() => {
    if (loaded.data) setJob(loaded.data);
  }, [loaded.data]);

  const startStatus = loaded.data?.status;
  const follow = startStatus !== undefined && !isTerminal(startStatus);
  useEffect(() => {
    if (!follow) return;
    setLive(true);
    const stop = followJob(id, {
      client,
      onUpdate: (u: JobUpdate) => {
        setStreamError('');
        setJob((j) => (j ? { ...j, progress: u.progress, status: u.status } : j));
      },
      onEnd: (final) => {
        setLive(false);
        if (final) setJob(final);
      },
      onError: setStreamError,
    });
    return () => {
      stop();
      setLive(false);
    };
  }, [id, follow]);

  useEffect(() => {
    document.title = `Job ${id.slice(0, 8)} · Selvarinth`;
  }, [id]);

  if (!job) {
    return (
      <>
        <PageHeader title="Job" />
        <ErrorNote message={loaded.error} />
        {loaded.loading ? <Spinner /> : null}
      </>
    );
  }

  return (
    <>
      <nav class="crumbs" aria-label="Breadcrumb">
        <Link href="/jobs">Jobs</Link> <span aria-hidden="true">/</span>
      </nav>
      <PageHeader title={`Job ${job.id.slice(0, 8)}`}>
        <StatusBadge status={job.status} />
      </PageHeader>
      <section class="panel" aria-labelledby="job-progress">
        <div class="panel-head">
          <h2 id="job-progress">Progress</h2>
          {live ? (
            <span class="live" role="status">
              <span class="live-dot" aria-hidden="true" /> live
            </span>
          ) : null}
        </div>
        <div aria-live="polite">
          <ProgressBar value={job.progress} label="Job progress" />
        </div>
        <ErrorNote message={streamError} />
        {job.error ? <ErrorNote message={job.error} /> : null}
      </section>
      <section class="panel" aria-labelledby="job-details">
        <h2 id="job-details">Details</h2>
        <dl class="props">
          <dt>ID</dt>
          <dd>
            <code>{job.id}</code>
          </dd>
          <dt>Asset</dt>
          <dd>
            <Link href={`/assets/${job.asset_id}`}>
              <code>{job.asset_id}</code>
            </Link>
          </dd>
          <dt>Preset</dt>
          <dd>{job.preset || '—'}</dd>
          <dt>Output</dt>
          <dd>{job.output_key ? <code>{job.output_key}</code> : '—'}</dd>
        </dl>
        {job.status === 'completed' ? (
          <p>
            <Link href={`/assets/${job.asset_id}`} class="btn btn-primary">
              ▶ Play the asset
            </Link>
          </p>
        ) : null}
      </section>
    </>
  );
}
