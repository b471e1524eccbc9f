// The store's listing and search as a plain Node.js service, for bench/store_load.sh:
// the same session check, the same SQL on the same SQLite file, the same envelope.
//   node store_node_peer.js STORE_SQLITE_FILE PORT PROCESSES
// Prints "ready" once every process listens.
'use strict';
const cluster = require('node:cluster');
const crypto = require('node:crypto');
const http = require('node:http');

const [file, port, processes] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4] || 1)];

if (cluster.isPrimary && processes > 1) {
  let listening = 0;
  for (let i = 0; i < processes; ++i) cluster.fork();
  cluster.on('listening', () => { if (++listening === processes) console.log('ready'); });
} else {
  serve();
}

function serve() {
  const Database = require('better-sqlite3');
  const db = new Database(file, { readonly: true, fileMustExist: true });
  db.pragma('busy_timeout = 30000');
  const columns = 'p.program_uuid, p.owner, p.title, p.description, p.icon, p.download_key, p.created_at, p.updated_at';
  const order = ' ORDER BY p.created_at DESC, p.program_uuid DESC LIMIT ? OFFSET ?';
  const session = db.prepare('SELECT local_id, expires_at FROM sessions WHERE token_hash = ?');
  const list = db.prepare(`SELECT ${columns} FROM programs p${order}`);
  const search = db.prepare(`SELECT ${columns} FROM programs p WHERE (p.title_folded LIKE ? ESCAPE '\\' ` +
                            `OR p.description_folded LIKE ? ESCAPE '\\')${order}`);

  const reply = (res, status, body) => {
    const bytes = Buffer.from(JSON.stringify(body));
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': bytes.length });
    res.end(bytes);
  };
  const failure = (res, status, code, message) => reply(res, status, { code, error: { message } });
  const number = (params, key, fallback, maximum) => {
    if (!params.has(key)) return fallback;
    const value = Number(params.get(key));
    return Number.isInteger(value) && value >= 0 ? Math.min(value, maximum) : NaN;
  };
  const row = (p) => ({
    programUuid: p.program_uuid, programTitle: p.title, programDescription: p.description, programIcon: p.icon,
    programDownloadKey: p.download_key, programAuthor: p.owner,
    createAt: new Date(p.created_at).toISOString(), updateAt: new Date(p.updated_at).toISOString(),
  });

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://peer');
    if (req.method !== 'GET' || url.pathname !== '/rest/program') return failure(res, 404, 404, 'no such path');
    const token = req.headers.authorization || '';
    const hash = crypto.createHash('sha256').update(token).digest('hex');
    const found = token && session.get(hash);
    if (!found || found.expires_at <= Date.now())
      return failure(res, 401, 4010001, 'the session is not valid, please sign in again');
    const limit = number(url.searchParams, 'limit', 40, 500);
    const start = number(url.searchParams, 'start', 0, 2147483647);
    if (Number.isNaN(limit) || Number.isNaN(start)) return failure(res, 400, 400, 'limit must be a whole number from 0');
    let rows;
    if (url.searchParams.has('searchText')) {
      const pattern = '%' + url.searchParams.get('searchText').toLowerCase().replace(/[\\%_]/g, (c) => '\\' + c) + '%';
      rows = search.all(pattern, pattern, limit, start);
    } else {
      rows = list.all(limit, start);
    }
    reply(res, 200, { code: 200, data: rows.map(row) });
  });
  server.keepAliveTimeout = 30000;
  server.listen(port, '127.0.0.1', () => { if (!cluster.isWorker) console.log('ready'); });
}
