import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { navigate } from '../router';

const tone: Record<string, string> = {
  ready: 'ok',
  completed: 'ok',
  delivered: 'ok',
  active: 'ok',
  failed: 'bad',
  dead: 'bad',
  canceled: 'warn',
  running: 'busy',
  uploading: 'busy',
  pulling: 'busy',
  probing: 'busy',
};

export function StatusBadge({ status }: { status: string }) {
  return <span class={`badge badge-${tone[status] ?? 'idle'}`}>{status}</span>;
}

export function ErrorNote({ message }: { message: string }) {
  if (!message) return null;
  return (
    <p class="note note-error" role="alert">
      {message}
    </p>
  );
}

export function Spinner({ label = 'Loading…' }: { label?: string }) {
  return (
    <p class="muted" role="status">
      <span class="spinner" aria-hidden="true" /> {label}
    </p>
  );
}

export function ProgressBar({ value, label }: { value: number; label: string }) {
  const v = Math.max(0, Math.min(100, value));
  return (
    <div class="progress">
      <progress max={100} value={v} aria-label={label} />
      <span class="progress-value">{Math.round(v)}%</span>
    </div>
  );
}

export function CopyButton({ text, label = 'Copy' }: { text: string; label?: string }) {
  const [done, setDone] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setDone(true);
      setTimeout(() => setDone(false), 2000);
    } catch {
      setDone(false);
    }
  };
  return (
    <button type="button" class="btn btn-small" onClick={copy}>
      {done ? 'Copied' : label}
    </button>
  );
}

export const pageSize = 25;

// Paging by limit/offset held in the URL, so Back returns to the same page.
export function readOffset(query: URLSearchParams): number {
  const n = Number.parseInt(query.get('offset') ?? '0', 10);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

export function Pager({ path, offset, count, limit = pageSize }: { path: string; offset: number; count: number; limit?: number }) {
  const go = (o: number) => navigate(o > 0 ? `${path}?offset=${o}` : path);
  const first = count ? offset + 1 : 0;
  return (
    <nav class="pager" aria-label="Pages">
      <button type="button" class="btn btn-small" disabled={offset === 0} onClick={() => go(Math.max(0, offset - limit))}>
        ← Newer
      </button>
      <span class="muted">
        {count ? `${first}–${offset + count}` : 'none'}
      </span>
      <button type="button" class="btn btn-small" disabled={count < limit} onClick={() => go(offset + limit)}>
        Older →
      </button>
    </nav>
  );
}

export function PageHeader({ title, children }: { title: string; children?: ComponentChildren }) {
  return (
    <div class="page-header">
      <h1 tabIndex={-1}>{title}</h1>
      {children ? <div class="page-actions">{children}</div> : null}
    </div>
  );
}

export function Empty({ children }: { children: ComponentChildren }) {
  return <p class="empty">{children}</p>;
}

// A loaded list as a table: a spinner while the first load runs, `empty`
// once it came back with nothing, else one `row` per item under `columns`.
export function ListTable<T>({
  list,
  empty,
  columns,
  row,
}: {
  list: { data: T[] | undefined; loading: boolean };
  empty: ComponentChildren;
  columns: ComponentChildren[];
  row: (item: T) => ComponentChildren;
}) {
  const rows = list.data ?? [];
  if (!list.data) return list.loading ? <Spinner /> : null;
  if (rows.length === 0) return <Empty>{empty}</Empty>;
  return (
    <div class="table-wrap">
      <table>
        <thead>
          <tr>
            {columns.map((c, i) => (
              <th scope="col" key={i}>
                {c}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>{rows.map(row)}</tbody>
      </table>
    </div>
  );
}
