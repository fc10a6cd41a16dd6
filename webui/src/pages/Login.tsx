import { useEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { type ApiClient, ApiError } from '../api';
import { loadIdentity } from '../context';

export interface LoginProps {
  client: ApiClient;
  version: string;
  onSignedIn: (tenantSlug: string, email: string) => Promise<void>;
}

export function LoginPage({ client, version, onSignedIn }: LoginProps) {
  const remembered = loadIdentity();
  const [tenant, setTenant] = useState(remembered?.tenantSlug ?? '');
  const [email, setEmail] = useState(remembered?.email ?? '');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const first = useRef<HTMLInputElement>(null);
  const pass = useRef<HTMLInputElement>(null);

  useEffect(() => {
    document.title = 'Sign in · Selvarinth';
    (remembered ? pass : first).current?.focus();
  }, []);

  const submit = async (e: JSX.TargetedEvent<HTMLFormElement>) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await client.login(tenant.trim(), email.trim(), password);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
      setBusy(false);
      return;
    }
    setPassword('');
    try {
      await onSignedIn(tenant.trim(), email.trim());
    } catch (err) {
      // Login answered 200 but the next request had no session: the
      // browser dropped the cookies, typically Secure ones over plain HTTP.
      const dropped = err instanceof ApiError && err.status === 401;
      setError(
        dropped && location.protocol === 'http:'
          ? 'Signed in, but the browser refused the session cookies over plain HTTP. Use HTTPS, or set SELVARINTH_COOKIE_SECURE=false on the API.'
          : err instanceof Error
            ? err.message
            : String(err),
      );
      setBusy(false);
    }
  };

  return (
    <main class="login" id="main">
      <form class="login-card" onSubmit={submit} aria-labelledby="login-title">
        <div class="brand brand-large" aria-hidden="true">
          <span class="brand-mark">▶</span> Selvarinth
        </div>
        <h1 id="login-title">Sign in to the Control Room</h1>
        <label>
          Tenant
          <input ref={first} name="tenant" autocomplete="organization" required value={tenant} onInput={(e) => setTenant(e.currentTarget.value)} placeholder="acme" />
        </label>
        <label>
          E-mail
          <input name="email" type="email" autocomplete="username" required value={email} onInput={(e) => setEmail(e.currentTarget.value)} placeholder="you@example.com" />
        </label>
        <label>
          Password
          <input ref={pass} name="password" type="password" autocomplete="current-password" required value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
        </label>
        {error ? (
          <p class="note note-error" role="alert">
            {error}
          </p>
        ) : null}
        <button class="btn btn-primary btn-block" type="submit" disabled={busy}>
          {busy ? 'Signing in…' : 'Sign in'}
        </button>
        {version ? <p class="muted small center">Version {version}</p> : null}
      </form>
    </main>
  );
}
