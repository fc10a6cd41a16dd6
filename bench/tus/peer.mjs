// The peer of the upload benchmark: @tus/server with its file store on a
// loopback port, as its README sets it up. Prints "listening URL" once
// ready.
//   node peer.mjs PORT DIR
import { Server } from '@tus/server';
import { FileStore } from '@tus/file-store';

const [port, directory] = process.argv.slice(2);
const server = new Server({ path: '/files', datastore: new FileStore({ directory }) });
const http = server.listen({ host: '127.0.0.1', port: Number(port) }, () => {
  console.log(`listening http://127.0.0.1:${http.address().port}`);
});
process.on('SIGTERM', () => http.close(() => process.exit(0)));
