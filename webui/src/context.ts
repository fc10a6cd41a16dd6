import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { ApiClient, Me } from './api';

// Who is signed in: the server's /v1/me plus the tenant slug and e-mail
// typed at sign-in, remembered in this browser for display only.
export interface Session {
  me: Me;
  email: string;
  tenantSlug: string;
}

export interface AppState {
  client: ApiClient;
  session: Session;
}

export const AppContext = createContext<AppState | null>(null);

export function useApp(): AppState {
  const v = useContext(AppContext);
  if (!v) throw new Error('useApp outside the signed-in application');
  return v;
}

const identityKey = 'selvarinth.identity';

export interface Identity {
  userId: string;
  email: string;
  tenantSlug: string;
}

export function loadIdentity(): Identity | null {
  try {
    const v: unknown = JSON.parse(localStorage.getItem(identityKey) ?? 'null');
    if (v && typeof v === 'object' && 'userId' in v && 'email' in v && 'tenantSlug' in v) {
      const { userId, email, tenantSlug } = v as Record<string, unknown>;
      if (typeof userId === 'string' && typeof email === 'string' && typeof tenantSlug === 'string') {
        return { userId, email, tenantSlug };
      }
    }
  } catch {
    // storage unavailable or corrupt: treat as unknown
  }
  return null;
}

export function saveIdentity(id: Identity): void {
  try {
    localStorage.setItem(identityKey, JSON.stringify(id));
  } catch {
    // private mode: the header then shows ids only
  }
}
