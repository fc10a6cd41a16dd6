import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { eventTypes } from '../api';
import { useApp } from '../context';
import { formatDate } from '../format';
import { useLoad } from '../hooks';
import { CopyButton, ErrorNote, PageHeader, StatusBadge, ListTable } from '../components/ui';

export function WebhooksPage() {
  const { client } = useApp();
  const list = useLoad((s) => client.listWebhooks(s), 'webhooks');
  const [created, setCreated] = useState<{ id: string; url: string; secret: string } | null>(null);
  const [deleteError, setDeleteError] = useState('');

  useEffect(() => {
    document.title = 'Webhooks · Selvarinth';
  }, []);

  const remove = async (id: string, url: string) => {
    if (!confirm(`Delete the webhook for ${url}?`)) return;
    setDeleteError('');
    try {
      await client.deleteWebhook(id);
      if (created?.id === id) setCreated(null);
      list.reload();
    } catch (err) {
      setDeleteError(err instanceof Error ? err.message : String(err));
    }
  };

  return (
    <>
      <PageHeader title="Webhooks" />
      <div class="panel-grid">
        <CreateWebhook
          onCreated={(w) => {
            setCreated(w);
            list.reload();
          }}
        />
        {created ? (
          <section class="panel panel-accent" aria-labelledby="secret-title">
            <h2 id="secret-title">Signing secret</h2>
            <p class="small">
              Deliveries to <strong>{created.url}</strong> are signed with this secret. It is shown only now: store it where your
              receiver can read it.
            </p>
            <div class="secret">
              <code>{created.secret}</code>
              <CopyButton text={created.secret} />
            </div>
            <button type="button" class="btn btn-small" onClick={() => setCreated(null)}>
              Done
            </button>
          </section>
        ) : null}
      </div>
      <section class="panel" aria-labelledby="hooks-title">
        <h2 id="hooks-title">Subscriptions</h2>
        <ErrorNote message={list.error || deleteError} />
        <ListTable
          list={list}
          empty={<>No webhooks. Add one to hear about ingested assets and finished jobs.</>}
          columns={['URL', 'Events', 'State', 'Created', <span class="visually-hidden">Actions</span>]}
          row={(w) => (
            <tr key={w.id}>
              <td class="cell-url">{w.url}</td>
              <td>{w.events.length ? w.events.map((e) => <span class="tag" key={e}>{e}</span>) : <span class="muted">all events</span>}</td>
              <td>
                <StatusBadge status={w.active ? 'active' : 'inactive'} />
              </td>
              <td class="nowrap">{formatDate(w.created_at)}</td>
              <td class="actions">
                <button type="button" class="btn btn-small btn-danger-quiet" onClick={() => remove(w.id, w.url)} aria-label={`Delete webhook ${w.url}`}>
                  Delete
                </button>
              </td>
            </tr>
          )}
        />
      </section>
    </>
  );
}

function CreateWebhook({ onCreated }: { onCreated: (w: { id: string; url: string; secret: string }) => void }) {
  const { client } = useApp();
  const [url, setUrl] = useState('');
  const [events, setEvents] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const toggle = (t: string, on: boolean) => setEvents((cur) => (on ? [...cur, t] : cur.filter((x) => x !== t)));

  const submit = async (e: JSX.TargetedEvent<HTMLFormElement>) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const target = url.trim();
      const ordered = eventTypes.filter((t) => events.includes(t));
      const r = await client.createWebhook(target, ordered);
      onCreated({ id: r.id, url: target, secret: r.secret });
      setUrl('');
      setEvents([]);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
    }
    setBusy(false);
  };

  return (
    <section class="panel" aria-labelledby="new-hook">
      <h2 id="new-hook">Add a webhook</h2>
      <form onSubmit={submit}>
        <label>
          Endpoint URL
          <input type="url" required placeholder="https://hooks.example.com/selvarinth" value={url} onInput={(e) => setUrl(e.currentTarget.value)} disabled={busy} />
        </label>
        <fieldset>
          <legend>Events</legend>
          <div class="checks">
            {eventTypes.map((t) => (
              <label class="check" key={t}>
                <input type="checkbox" checked={events.includes(t)} onChange={(e) => toggle(t, e.currentTarget.checked)} disabled={busy} />
                <code>{t}</code>
              </label>
            ))}
          </div>
          <p class="muted small">None selected means every event.</p>
        </fieldset>
        <ErrorNote message={error} />
        <div class="form-actions">
          <button type="submit" class="btn btn-primary" disabled={busy || !url.trim()}>
            {busy ? 'Adding…' : 'Add webhook'}
          </button>
        </div>
      </form>
    </section>
  );
}
