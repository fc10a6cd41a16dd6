import { useEffect } from 'preact/hooks';
import type { JSONValue } from '../api';
import { useApp } from '../context';
import { formatDate } from '../format';
import { useLoad } from '../hooks';
import { Link } from '../router';
import { ErrorNote, PageHeader, Pager, pageSize, readOffset, ListTable } from '../components/ui';

// Payload members naming an asset or a job become links.
function Payload({ value }: { value: JSONValue }) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    return <code class="json">{JSON.stringify(value)}</code>;
  }
  const entries = Object.entries(value);
  if (entries.length === 0) return <span class="muted">—</span>;
  return (
    <span class="kv">
      {entries.map(([k, v]) => (
        <span key={k} class="kv-item">
          <span class="muted">{k}</span>{' '}
          {k === 'asset_id' && typeof v === 'string' ? (
            <Link href={`/assets/${v}`}>
              <code>{v.slice(0, 8)}</code>
            </Link>
          ) : k === 'job_id' && typeof v === 'string' ? (
            <Link href={`/jobs/${v}`}>
              <code>{v.slice(0, 8)}</code>
            </Link>
          ) : (
            <code class="json">{typeof v === 'string' ? v : JSON.stringify(v)}</code>
          )}
        </span>
      ))}
    </span>
  );
}

// Targets of asset and job actions are ids worth following.
function AuditTarget({ action, target }: { action: string; target: string }) {
  if (!target) return <span class="muted">—</span>;
  const short = target.length > 12 ? target.slice(0, 8) : target;
  const href = action.startsWith('asset.') ? `/assets/${target}` : action.startsWith('job.') ? `/jobs/${target}` : '';
  const text = <code title={target}>{short}</code>;
  return href ? <Link href={href}>{text}</Link> : text;
}

export function EventsPage({ query }: { query: URLSearchParams }) {
  const { client } = useApp();
  const offset = readOffset(query);
  const list = useLoad((s) => client.listEvents({ limit: pageSize, offset }, s), `events:${offset}`);
  const rows = list.data ?? [];

  useEffect(() => {
    document.title = 'Events · Selvarinth';
  }, []);

  return (
    <>
      <PageHeader title="Events">
        <button type="button" class="btn btn-small" onClick={list.reload}>
          Refresh
        </button>
      </PageHeader>
      <section class="panel">
        <ErrorNote message={list.error} />
        <ListTable
          list={list}
          empty={<>No events yet.</>}
          columns={['Time', 'Type', 'Payload']}
          row={(e) => (
            <tr key={e.id}>
              <td class="nowrap">{formatDate(e.created_at)}</td>
              <td>
                <span class="tag">{e.type}</span>
              </td>
              <td>
                <Payload value={e.payload} />
              </td>
            </tr>
          )}
        />
        <Pager path="/events" offset={offset} count={rows.length} />
      </section>
    </>
  );
}

export function AuditPage({ query }: { query: URLSearchParams }) {
  const { client, session } = useApp();
  const offset = readOffset(query);
  const list = useLoad((s) => client.listAudit({ limit: pageSize, offset }, s), `audit:${offset}`);
  const rows = list.data ?? [];

  useEffect(() => {
    document.title = 'Audit trail · Selvarinth';
  }, []);

  return (
    <>
      <PageHeader title="Audit trail">
        <button type="button" class="btn btn-small" onClick={list.reload}>
          Refresh
        </button>
      </PageHeader>
      <section class="panel">
        <ErrorNote message={list.error} />
        <ListTable
          list={list}
          empty={<>No audit entries yet.</>}
          columns={['Time', 'Action', 'Actor', 'Target', 'Details', 'Address']}
          row={(e) => (
            <tr key={e.id}>
              <td class="nowrap">{formatDate(e.created_at)}</td>
              <td>
                <span class="tag">{e.action}</span>
              </td>
              <td>
                {e.actor_id ? (
                  e.actor_id === session.me.user_id ? (
                    <span title={e.actor_id}>you</span>
                  ) : (
                    <code title={e.actor_id}>{e.actor_id.slice(0, 8)}</code>
                  )
                ) : (
                  <span class="muted">system</span>
                )}
              </td>
              <td>
                <AuditTarget action={e.action} target={e.target} />
              </td>
              <td>{e.metadata === null ? <span class="muted">—</span> : <Payload value={e.metadata} />}</td>
              <td class="nowrap">{e.ip || '—'}</td>
            </tr>
          )}
        />
        <Pager path="/audit" offset={offset} count={rows.length} />
      </section>
    </>
  );
}
