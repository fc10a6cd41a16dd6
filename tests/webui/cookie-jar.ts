// A fetch that keeps cookies the way a browser does for one origin, so the
// client under test sees Set-Cookie rotation exactly as in the UI.

export interface Jar {
  fetch: typeof fetch;
  get(name: string): string | undefined;
  cookies: Map<string, string>;
}

export function cookieJar(): Jar {
  const cookies = new Map<string, string>();
  const jarFetch: typeof fetch = async (input, init) => {
    const headers = new Headers(init?.headers);
    if (cookies.size) headers.set('Cookie', [...cookies].map(([k, v]) => `${k}=${v}`).join('; '));
    const res = await fetch(input, { ...init, headers });
    for (const line of res.headers.getSetCookie()) {
      const [pair = '', ...attrs] = line.split(';');
      const eq = pair.indexOf('=');
      const name = pair.slice(0, eq).trim();
      const value = pair.slice(eq + 1).trim();
      const expired = attrs.some((a) => /^\s*max-age=0\s*$/i.test(a));
      if (expired || value === '') cookies.delete(name);
      else cookies.set(name, value);
    }
    return res;
  };
  return { fetch: jarFetch, get: (n) => cookies.get(n), cookies };
}
