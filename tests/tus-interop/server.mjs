// Starts the stand-alone tus test server and follows what it prints: its
// address, then one JSON line per completed upload.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const root = path.resolve(import.meta.dirname, '../..');

export function serverBinary() {
  const bin = process.env.SELVARINTH_TUS_TEST_SERVER ?? path.join(root, 'build/bin/tus_test_server');
  if (!fs.existsSync(bin)) {
    throw new Error(`${bin} is missing: build it (ninja -C build tus_test_server) or set SELVARINTH_TUS_TEST_SERVER`);
  }
  return bin;
}

export async function startServer({ dir, owner, base = '/files/' }) {
  const child = spawn(serverBinary(), ['--dir', dir, '--owner', owner, '--base', base, '--addr', '127.0.0.1:0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const completed = [];
  const waiters = [];
  const lines = readline.createInterface({ input: child.stdout });
  const address = new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`tus_test_server exited early (${code})`)));
    lines.on('line', (line) => {
      if (line.startsWith('listening ')) return resolve(line.slice('listening '.length));
      const event = JSON.parse(line);
      if (event.event !== 'completed') return;
      completed.push(event);
      for (const w of waiters.splice(0)) w();
    });
  });
  const url = await address;
  return {
    endpoint: url + base,
    completed,
    // The completion of upload `id`, waiting up to `ms` for it.
    async completion(id, ms = 10000) {
      const until = Date.now() + ms;
      for (;;) {
        const found = completed.find((e) => e.id === id);
        if (found) return found;
        if (Date.now() > until) throw new Error(`no completion for ${id}`);
        await new Promise((resolve) => {
          waiters.push(resolve);
          setTimeout(resolve, 100);
        });
      }
    },
    async stop() {
      if (child.exitCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await exited;
    },
  };
}
