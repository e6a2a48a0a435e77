'use strict';
// The browser tests' stack: everything a test needs to open documents the way a user does.
//
// startStack() makes a private folder with a certificate authority, the service's
// certificate for 127.0.0.1, two proof keys (all three by the tests' kit,
// tests/support/kit.py, the keys through the service's own code) and a configuration with
// free ports; starts
// the real dovrelsvc ("console") with DOVREL_CONF pointing there; waits until its
// discovery answers over TLS that chains to the folder's authority; then starts the test
// WOPI host (tools/wopihost) over plain http on loopback, reading that discovery, on a
// folder of sample documents. launchBrowser() starts the system's Chromium through
// playwright-core (never a downloaded browser), trusting exactly the service's key.
//
// Every test file (one CTest test each) builds its own stack, so they run side by side.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const TOP = path.resolve(__dirname, '..', '..');
const KIT = path.join(TOP, 'tests', 'support', 'kit.py');
const START_WAIT_MS = 60000;
const POLL_MS = 100;
const SKIP = 77;  // CTest's SKIP_RETURN_CODE for this folder
const PLAYWRIGHT_NODE_MIN = 20;  // the engines field of the pinned playwright-core

const SAMPLE_TEXT = {  // a line every sample's PDF must show
  docx: 'Field notes from the orchard survey',
  odt: 'Field notes from the orchard survey',
  pdf: 'Field notes from the orchard survey',
  xlsx: 'Picking crates',
  ods: 'Picking crates',
  pptx: 'Season review',
  odp: 'Season review',
};

function skip(why) {
  process.stdout.write(`skipped: ${why}\n`);
  process.exit(SKIP);
}

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const p = path.join(dir || '.', name);
    try {
      fs.accessSync(p, fs.constants.X_OK);
      return p;
    } catch { /* next */ }
  }
  return null;
}

// The system's Chromium: DOVREL_CHROMIUM, else chromium on the PATH, else Debian's path.
function chromiumPath() {
  const named = process.env.DOVREL_CHROMIUM;
  if (named) return fs.existsSync(named) ? named : null;
  const found = onPath('chromium') || onPath('chromium-browser');
  if (found) return found;
  return fs.existsSync('/usr/bin/chromium') ? '/usr/bin/chromium' : null;
}

// What every test file needs before it starts: skips (exit 77) when something is missing.
function requirements() {
  const svc = process.env.DOVREL_SVC;
  if (!svc || !fs.existsSync(svc)) skip('DOVREL_SVC does not name the dovrelsvc program');
  if (!fs.existsSync(path.join(path.dirname(svc), 'dovrelworker'))) skip('no dovrelworker beside dovrelsvc');
  const tool = path.join(path.dirname(svc), 'wopi_tool');
  if (!fs.existsSync(tool)) skip('no wopi_tool beside dovrelsvc (it makes the proof keys)');
  const node = Number(process.versions.node.split('.')[0]);
  if (node < PLAYWRIGHT_NODE_MIN) skip(`playwright-core needs Node.js ${PLAYWRIGHT_NODE_MIN} or later, this is ${process.version}`);
  let playwright;
  try {
    playwright = require('playwright-core');
  } catch {
    skip('playwright-core is not installed (scripts/bootstrap runs npm ci in tests/pages)');
  }
  const chromium = chromiumPath();
  if (!chromium) skip('no Chromium (install Debian\'s chromium or set DOVREL_CHROMIUM)');
  if (!onPath('openssl')) skip('no openssl command');
  if (!onPath('python3')) skip('no python3');
  if (!onPath('pdftotext')) skip('no pdftotext (poppler-utils)');
  return { svc, tool, playwright, chromium };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Runs the tests' kit (tests/support/kit.py) and returns what it printed.
function kit(args) {
  return execFileSync('python3', [KIT, ...args], { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}

// A certificate authority and a server certificate for 127.0.0.1 signed by it.
function makeCertificates(dir) {
  const made = JSON.parse(kit(['certs', dir, '--ca-name', 'Dovrel page tests CA']));
  return {
    thumb: made.thumbprint, spki: made.spki, ca: made.ca,
    pem: fs.readFileSync(made.cert), key: fs.readFileSync(made.key),
  };
}

// The sample documents: the CTest fixture's folder (DOVREL_SAMPLES) when it has them, else
// made here by the project's own script.
function samples(dir) {
  const ready = process.env.DOVREL_SAMPLES;
  if (ready && fs.existsSync(path.join(ready, 'field-notes.docx'))) return ready;
  const out = path.join(dir, 'samples');
  execFileSync(path.join(TOP, 'tools', 'samples', 'make_samples.sh'), [out], { stdio: 'ignore' });
  return out;
}

function request(url, { method = 'GET', body = null, ca = null, headers = {} } = {}) {
  const lib = url.startsWith('https:') ? https : http;
  return new Promise((resolve, reject) => {
    const req = lib.request(url, { method, ca, headers, timeout: 10000 }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    });
    req.on('error', reject);
    req.on('timeout', () => req.destroy(new Error(`no answer from ${url}`)));
    if (body !== null) req.write(body);
    req.end();
  });
}

// Every child still running when this process exits is killed, so a test that dies
// half-way leaves no service or host behind.
const children = new Set();
process.on('exit', () => {
  for (const p of children) if (!p.done) p.kill('SIGKILL');
});

// Starts a child whose output is kept for the failure report.
function child(cmd, args, env) {
  const p = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(p);
  p.output = '';
  const keep = (d) => { p.output = (p.output + d.toString()).slice(-20000); };
  p.stdout.on('data', keep);
  p.stderr.on('data', keep);
  p.ended = new Promise((resolve) => p.on('exit', (code, sig) => resolve(sig || code)));
  p.done = false;
  p.ended.then(() => { p.done = true; children.delete(p); });
  return p;
}

async function waitFor(what, proc, probe) {
  const deadline = Date.now() + START_WAIT_MS;
  for (;;) {
    if (proc.done) throw new Error(`${what} ended at its start:\n${proc.output}`);
    if (await probe()) return;
    if (Date.now() > deadline) throw new Error(`${what} did not start in ${START_WAIT_MS} ms:\n${proc.output}`);
    await sleep(POLL_MS);
  }
}

async function stopChild(p) {
  if (!p || p.done) return;
  p.kill('SIGTERM');
  const late = setTimeout(() => p.kill('SIGKILL'), 15000);
  await p.ended;
  clearTimeout(late);
}

// The host's folder: links to every sample, and to the sources of options.files under
// the names given ({ name: path }), so tests can add names without touching the samples.
function libraryFolder(dir, options) {
  const from = samples(dir);
  const root = path.join(dir, 'docs');
  fs.mkdirSync(root);
  for (const name of fs.readdirSync(from)) fs.symlinkSync(path.join(from, name), path.join(root, name));
  for (const [name, source] of Object.entries(options.files || {})) {
    fs.symlinkSync(path.isAbsolute(source) ? source : path.join(from, source), path.join(root, name));
  }
  return root;
}

// options.conf: more configuration lines (a string; a name given there replaces the
// default of that name); options.hostArgs: more arguments
// for the test host; options.files: more documents (see libraryFolder).
async function startStack(options = {}) {
  const { svc, tool } = requirements();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dovrel-pages-'));
  const conf = path.join(dir, 'conf');
  fs.mkdirSync(path.join(conf, 'keys'), { recursive: true });
  fs.mkdirSync(path.join(conf, 'certs'));
  fs.mkdirSync(path.join(dir, 'data'));
  const cert = makeCertificates(dir);
  fs.writeFileSync(path.join(conf, 'certs', `${cert.thumb}.pem`), cert.pem);
  fs.writeFileSync(path.join(conf, 'certs', `${cert.thumb}.key`), cert.key, { mode: 0o600 });
  kit(['keys', conf, tool]);
  const port = await freePort();
  fs.writeFileSync(path.join(conf, 'bindings.conf'), `127.0.0.1 ${port} ${cert.thumb} dovrel\n`);
  const svcUrl = `https://127.0.0.1:${port}`;
  // A setting in options.conf takes the place of the default of that name (the service
  // refuses a configuration that names one twice).
  const given = new Set((options.conf || '').split('\n').map((l) => l.split('=')[0].trim()));
  fs.writeFileSync(path.join(conf, 'dovrel.conf'), [
    '# written by the browser tests',
    ...[
      `ExternalUrl = "${svcUrl}"`,
      `Port = ${port}`,
      'ListenAddress = "127.0.0.1"',
      'AllowedHosts = "127.0.0.1"',
      'AllowHttp = 1',
      'AllowLoopbackHosts = 1',
      'ReadingViewDocuments = 0',
      'Threads = 4',
      `DataDir = "${path.join(dir, 'data')}"`,
      'ProofKeyCurrent = "A"',
    ].filter((l) => !given.has(l.split('=')[0].trim())),
    options.conf || '',
    ''].join('\n'));
  const root = libraryFolder(dir, options);

  const stack = { dir, svcUrl, ca: cert.ca, spki: cert.spki, root, procs: [] };
  stack.stop = async () => {
    for (const p of stack.procs.reverse()) await stopChild(p);
    stack.procs = [];
    if (!process.env.DOVREL_KEEP) fs.rmSync(dir, { recursive: true, force: true });
  };

  const env = { ...process.env, DOVREL_CONF: path.join(conf, 'dovrel.conf') };
  delete env.NOTIFY_SOCKET;
  const s = child(svc, ['console'], env);
  stack.procs.push(s);
  stack.service = s;
  const caPem = fs.readFileSync(cert.ca);
  try {
    await waitFor('dovrelsvc', s, async () => {
      try {
        return (await request(`${svcUrl}/hosting/discovery`, { ca: caPem })).status === 200;
      } catch {
        return false;
      }
    });
    const portFile = path.join(dir, 'host-port');
    const h = child('python3', [path.join(TOP, 'tools', 'wopihost', 'wopihost.py'), '--root', root,
      '--port', '0', '--port-file', portFile, '--dovrel', svcUrl, '--ca-file', cert.ca,
      ...(options.hostArgs || [])], { ...process.env, PYTHONDONTWRITEBYTECODE: '1' });
    stack.procs.push(h);
    stack.host = h;
    await waitFor('wopihost', h, async () => fs.existsSync(portFile));
    stack.hostUrl = `http://127.0.0.1:${fs.readFileSync(portFile, 'utf8').trim()}`;
  } catch (e) {
    await stack.stop();
    throw e;
  }
  stack.svcRequest = (p, opts = {}) => request(svcUrl + p, { ...opts, ca: caPem });
  // A JSON control of the test host (/_test/...).
  stack.control = async (name, body) => {
    const r = await request(`${stack.hostUrl}/_test/${name}`, body === undefined ? {} : {
      method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' },
    });
    if (r.status !== 200) throw new Error(`control ${name}: ${r.status} ${r.body}`);
    return JSON.parse(r.body.toString() || '{}');
  };
  stack.log = () => {
    try {
      return fs.readFileSync(path.join(dir, 'data', 'logs', 'dovrel.log'), 'utf8');
    } catch {
      return '';
    }
  };
  return stack;
}

// Chromium headless, trusting the service's certificate by its key only (no blanket
// ignoring of certificate errors). Its own sandbox stays on but for root, where Chromium
// refuses to start with it (playwright then passes --no-sandbox).
async function launchBrowser(stack) {
  const { playwright, chromium } = requirements();
  return playwright.chromium.launch({
    executablePath: chromium,
    headless: true,
    chromiumSandbox: process.getuid() !== 0,
    args: [`--ignore-certificate-errors-spki-list=${stack.spki}`],
  });
}

// The texts of one translation by key, read from lang/<tag>.po (msgctxt = key); English
// from the translators' template.
function catalog(tag) {
  const file = tag === 'en-US' ? 'dovrelui.pot' : `${tag}.po`;
  const text = fs.readFileSync(path.join(TOP, 'lang', file), 'utf8');
  const out = {};
  const unquote = (lines) => lines.map((l) => JSON.parse(l.replace(/^msg\w+\s+/, ''))).join('');
  for (const block of text.split(/\n\s*\n/)) {
    const lines = block.split('\n').filter((l) => !l.startsWith('#'));
    const field = (name) => {
      const at = lines.findIndex((l) => l.startsWith(name + ' '));
      if (at < 0) return null;
      const parts = [lines[at]];
      for (let i = at + 1; i < lines.length && lines[i].startsWith('"'); i++) parts.push(lines[i]);
      return unquote(parts);
    };
    const key = field('msgctxt');
    if (key) out[key] = field('msgstr') || field('msgid');
  }
  return out;
}

module.exports = { startStack, launchBrowser, requirements, catalog, SAMPLE_TEXT, TOP };
