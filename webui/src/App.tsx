import { useEffect, useRef, useState } from 'preact/hooks';
import type { ApiClient, SystemVersion } from './api';
import { AppContext, type Session, loadIdentity, saveIdentity } from './context';
import { Link, type Location, match, navigate, useLocation } from './router';
import { Spinner } from './components/ui';
import { UploadContext, type UploadState, useUploader } from './uploads';
import { LoginPage } from './pages/Login';
import { AssetsPage } from './pages/Assets';
import { AssetDetailPage } from './pages/AssetDetail';
import { JobDetailPage, JobsPage } from './pages/Jobs';
import { WebhooksPage } from './pages/Webhooks';
import { AuditPage, EventsPage } from './pages/Logs';

// `section` is the path prefix of an item's detail pages.
const nav = [
  { href: '/', section: '/assets/', label: 'Assets' },
  { href: '/jobs', section: '/jobs/', label: 'Jobs' },
  { href: '/webhooks', section: '/webhooks/', label: 'Webhooks' },
  { href: '/events', section: '/events/', label: 'Events' },
  { href: '/audit', section: '/audit/', label: 'Audit' },
];

// Where to go after sign-in: only a path of this application.
function nextTarget(loc: Location): string {
  const next = loc.query.get('next') ?? '';
  return next.startsWith('/') && !next.startsWith('//') && !next.includes('\\') && !next.startsWith('/login') ? next : '/';
}

export function App({ client }: { client: ApiClient }) {
  const loc = useLocation();
  // undefined while the first /v1/me is in flight; null when signed out.
  const [session, setSession] = useState<Session | null | undefined>(undefined);
  const [bootError, setBootError] = useState('');
  const [publicVersion, setPublicVersion] = useState('');

  const resolve = async () => {
    const me = await client.me();
    const id = loadIdentity();
    const known = id && id.userId === me.user_id;
    setSession({ me, email: known ? id.email : '', tenantSlug: known ? id.tenantSlug : '' });
  };

  const boot = () => {
    setBootError('');
    resolve().catch((err: unknown) => {
      const status = (err as { status?: number }).status;
      if (status === 401) setSession(null);
      else setBootError(err instanceof Error ? err.message : String(err));
    });
  };

  useEffect(() => {
    client.setSessionLostHandler(() => setSession(null));
    client.publicVersion().then(setPublicVersion, () => {});
    boot();
  }, []);

  // Signed out anywhere but the sign-in page: go there and come back later.
  useEffect(() => {
    if (session === null && loc.path !== '/login') {
      const here = loc.path + (loc.query.toString() ? `?${loc.query.toString()}` : '');
      navigate(here === '/' ? '/login' : `/login?next=${encodeURIComponent(here)}`, { replace: true });
    } else if (session && loc.path === '/login') {
      navigate(nextTarget(loc), { replace: true });
    } else if (session && (loc.path === '/assets' || loc.path === '/assets/')) {
      navigate('/', { replace: true });
    }
  }, [session, loc.path]);

  if (bootError) {
    return (
      <main class="login" id="main">
        <div class="login-card">
          <h1>Control Room unavailable</h1>
          <p class="note note-error" role="alert">
            {bootError}
          </p>
          <button type="button" class="btn btn-primary" onClick={boot}>
            Try again
          </button>
        </div>
      </main>
    );
  }
  if (session === undefined) {
    return (
      <main class="login" id="main">
        <Spinner />
      </main>
    );
  }
  if (session === null) {
    if (loc.path !== '/login') return null;
    return (
      <LoginPage
        client={client}
        version={publicVersion}
        onSignedIn={async (tenantSlug, email) => {
          const me = await client.me();
          saveIdentity({ userId: me.user_id, email, tenantSlug });
          setSession({ me, email, tenantSlug });
        }}
      />
    );
  }

  const signOut = async () => {
    await client.logout().catch(() => {});
    // Both in one render, so the sign-in page does not offer to come back.
    setSession(null);
    navigate('/login');
  };

  return (
    <AppContext.Provider value={{ client, session }}>
      <Shell loc={loc} session={session} onSignOut={signOut} client={client} />
    </AppContext.Provider>
  );
}

function Shell({ loc, session, onSignOut, client }: { loc: Location; session: Session; onSignOut: () => void; client: ApiClient }) {
  const [version, setVersion] = useState<SystemVersion | null>(null);
  const uploader = useUploader(client, session);
  const mainRef = useRef<HTMLElement>(null);
  const firstPath = useRef(loc.path);

  useEffect(() => {
    client.systemVersion().then(setVersion, () => {});
  }, []);

  // Move focus to the new page's heading so screen readers announce it.
  useEffect(() => {
    if (loc.path === firstPath.current) return;
    firstPath.current = '';
    mainRef.current?.querySelector<HTMLElement>('h1')?.focus();
  }, [loc.path]);

  const who = session.email || `user ${session.me.user_id.slice(0, 8)}`;
  const tenant = session.tenantSlug || session.me.tenant_id.slice(0, 8);
  return (
    <UploadContext.Provider value={uploader}>
      <a class="skip" href="#main">
        Skip to content
      </a>
      <header class="topbar">
        <div class="topbar-inner">
          <Link href="/" class="brand">
            <span class="brand-mark" aria-hidden="true">
              ▶
            </span>{' '}
            Selvarinth
          </Link>
          <nav class="mainnav" aria-label="Main">
            {nav.map((n) => {
              const current = loc.path === n.href || loc.path.startsWith(n.section);
              return (
                <Link key={n.href} href={n.href} aria-current={current ? 'page' : undefined}>
                  {n.label}
                </Link>
              );
            })}
          </nav>
          <UploadPill state={uploader.state} />
          <div class="user">
            <span class="user-text">
              <span class="user-name">{who}</span>
              <span class="user-meta">
                {tenant} · {session.me.role || 'no role'}
              </span>
            </span>
            <button type="button" class="btn btn-small" onClick={onSignOut}>
              Sign out
            </button>
          </div>
        </div>
      </header>
      <main id="main" ref={mainRef} class="content">
        <Route loc={loc} />
      </main>
      <footer class="footer">
        Selvarinth Control Room{version ? ` · version ${version.version}` : ''}
        {version?.update_available ? ' · update available' : ''}
      </footer>
    </UploadContext.Provider>
  );
}

function UploadPill({ state }: { state: UploadState }) {
  if (state.kind !== 'starting' && state.kind !== 'running') return null;
  const pct = state.kind === 'running' && state.total ? Math.floor((state.sent / state.total) * 100) : 0;
  const paused = state.kind === 'running' && state.paused;
  return (
    <Link href="/" class="upload-pill" title={state.name}>
      {paused ? 'Upload paused' : 'Uploading'} {pct}%
    </Link>
  );
}

function Route({ loc }: { loc: Location }) {
  const { path, query } = loc;
  let m: Record<string, string> | null;
  if (path === '/') return <AssetsPage query={query} />;
  if ((m = match('/assets/:id', path))) return <AssetDetailPage key={m.id} id={m.id ?? ''} />;
  if (path === '/jobs') return <JobsPage query={query} />;
  if ((m = match('/jobs/:id', path))) return <JobDetailPage key={m.id} id={m.id ?? ''} />;
  if (path === '/webhooks') return <WebhooksPage />;
  if (path === '/events') return <EventsPage query={query} />;
  if (path === '/audit') return <AuditPage query={query} />;
  if (path === '/login' || path === '/assets' || path === '/assets/') return <Spinner />;
  return (
    <div class="panel">
      <h1 tabIndex={-1}>Page not found</h1>
      <p>
        Nothing lives at <code>{path}</code>. <Link href="/">Go to assets</Link>.
      </p>
    </div>
  );
}
