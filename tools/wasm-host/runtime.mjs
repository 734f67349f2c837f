// The engine behind the `wasmtime`, `wasmer` and `wasix-host-runner` stand-ins (tools/bin): it
// reads their command lines and runs the module on Node. Core modules (WASI preview 1, which
// WASIX extends) run on `node:wasi` with their paths checked (preview1.mjs); components (WASI
// preview 2) run on jco's preview 2 host, transpiled once per module (by content hash) into
// cache/ beside this file, never per run.
//
// A module sees only the directories its command line maps (--dir / --volume) and no host
// environment. Network: a component gets TCP, UDP and name lookup as its flags allow
// (-Sinherit-network, -Stcp, -Sudp, -Sallow-ip-name-lookup; wasmer's --net); a core module has no
// sockets at all (node:wasi offers none).
//
// Usage: node runtime.mjs wasmtime|wasmer|wasix-host-runner ARGS...
//        node runtime.mjs --prepare COMPONENT... (transpile into the cache now)
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { runPreview1 } from './preview1.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const cli = process.argv[2];
const argv = process.argv.slice(3);
const kVersion = '0.1.0';

class UsageError extends Error {}

function die(message, code) {
  process.stderr.write(message.endsWith('\n') ? message : message + '\n');
  process.exit(code);
}

// wasmtime run [-S opt[=v]]... [--dir H[::G]]... [--env K=V]... MODULE [ARGS...]
function parseWasmtime(args) {
  if (args[0] !== 'run') throw new UsageError(`unrecognized subcommand '${args[0] ?? ''}'`);
  const opts = { dirs: [], env: {}, flags: {}, args: [] };
  let i = 1;
  for (; i < args.length && args[i].startsWith('-'); i++) {
    let a = args[i];
    if (a === '--') {
      i++;
      break;
    }
    let value;
    const eq = a.indexOf('=');
    if (a.startsWith('--') && eq > 0) [a, value] = [a.slice(0, eq), a.slice(eq + 1)];
    else if (a.startsWith('-S') && a.length > 2) [a, value] = ['-S', a.slice(2)];
    const next = () => {
      if (value !== undefined) return value;
      if (i + 1 >= args.length) throw new UsageError(`a value is required for '${a}'`);
      return args[++i];
    };
    if (a === '-S') {
      for (const item of next().split(',')) {
        const [k, v] = item.split('=');
        opts.flags[k] = v === undefined || v === 'y' || v === 'true';
      }
    } else if (a === '--dir') {
      const spec = next();
      const sep = spec.indexOf('::');
      opts.dirs.push(sep < 0 ? [spec, spec] : [spec.slice(0, sep), spec.slice(sep + 2)]);
    } else if (a === '--env') {
      const kv = next();
      const k = kv.indexOf('=');
      if (k < 0) opts.env[kv] = process.env[kv] ?? '';
      else opts.env[kv.slice(0, k)] = kv.slice(k + 1);
    } else {
      throw new UsageError(`unexpected argument '${args[i]}' found`);
    }
  }
  if (i >= args.length) throw new UsageError('the following required arguments were not provided: <WASM>');
  opts.module = args[i];
  opts.args = args.slice(i + 1);
  return opts;
}

// wasmer run IMAGE [--net] [--volume H:G]... [--dir D]... [--env K=V]... [-- ARGS...]
function parseWasmer(args) {
  if (args[0] !== 'run') throw new UsageError(`unrecognized subcommand '${args[0] ?? ''}'`);
  const opts = { dirs: [], env: {}, flags: {}, args: [] };
  for (let i = 1; i < args.length; i++) {
    const a = args[i];
    if (a === '--') {
      opts.args.push(...args.slice(i + 1));
      break;
    }
    const value = () => {
      if (i + 1 >= args.length) throw new UsageError(`a value is required for '${a}'`);
      return args[++i];
    };
    if (a === '--net') {
      opts.flags.net = true;
    } else if (a === '--volume' || a === '--mapdir') {
      const spec = value();
      const sep = spec.lastIndexOf(':');
      if (sep <= 0) throw new UsageError(`invalid volume '${spec}': expected HOST:GUEST`);
      opts.dirs.push([spec.slice(0, sep), spec.slice(sep + 1)]);
    } else if (a === '--dir') {
      const d = value();
      opts.dirs.push([d, d]);
    } else if (a === '--env') {
      const kv = value();
      const k = kv.indexOf('=');
      if (k > 0) opts.env[kv.slice(0, k)] = kv.slice(k + 1);
    } else if (a.startsWith('-') && opts.module === undefined) {
      throw new UsageError(`unexpected argument '${a}' found`);
    } else if (opts.module === undefined) {
      opts.module = a;
    } else {
      opts.args.push(a);
    }
  }
  if (opts.module === undefined) throw new UsageError('the following required arguments were not provided: <INPUT>');
  return opts;
}

// wasix-host-runner --wasm IMAGE [--arg A]...: no directories, no network.
function parseHostRunner(args) {
  const opts = { dirs: [], env: {}, flags: {}, args: [] };
  for (let i = 0; i < args.length; i++) {
    const value = () => {
      if (i + 1 >= args.length) throw new UsageError(`a value is required for '${args[i]}'`);
      return args[++i];
    };
    if (args[i] === '--wasm') opts.module = value();
    else if (args[i] === '--arg') opts.args.push(value());
    else throw new UsageError(`unexpected argument '${args[i]}' found`);
  }
  if (opts.module === undefined) throw new UsageError('missing --wasm <IMAGE>');
  return opts;
}

// A registry package name (`wasmer/bash`) is one of the modules installed in packages/: nothing
// is fetched.
function modulePath(image) {
  if (existsSync(image)) return image;
  if (cli !== 'wasmtime' && /^[a-z0-9_.-]+\/[a-z0-9_.-]+(@[^/]+)?$/i.test(image)) {
    const name = image.replace(/@.*$/, '');
    const installed = join(here, 'packages', `${name}.wasm`);
    if (existsSync(installed)) return installed;
    die(`error: package '${image}' is not installed here (this runtime has no registry access)`, 1);
  }
  if (cli === 'wasmtime') {
    die(`Error: failed to run main module \`${image}\`\n\nCaused by:\n    0: failed to read input file\n    1: No such file or directory (os error 2)`, 1);
  }
  die(`error: Unable to open '${image}': No such file or directory (os error 2)`, 1);
}

function checkDirs(dirs) {
  const map = {};
  for (const [host, guest] of dirs) {
    let ok = false;
    try {
      ok = statSync(host).isDirectory();
    } catch {}
    if (!ok) die(`Error: failed to open directory '${host}': not a directory or not found`, 1);
    map[guest] = resolve(host);
  }
  return map;
}

// The transpiled form of a component, made once per content hash; concurrent first runs each
// transpile into a folder of their own and the first rename wins.
function transpiled(bytes, path) {
  const hash = createHash('sha256').update(bytes).digest('hex');
  const dir = join(here, 'cache', hash);
  const entry = join(dir, 'component.js');
  if (existsSync(entry)) return entry;
  const jcoBin = join(here, 'node_modules', '@bytecodealliance', 'jco', 'dist', 'jco.js');
  if (!existsSync(jcoBin)) die('Error: jco is not installed beside this runtime (build the project first)', 1);
  mkdirSync(join(here, 'cache'), { recursive: true });
  const tmp = `${dir}.tmp-${process.pid}`;
  rmSync(tmp, { recursive: true, force: true });
  const jco = (...args) => {
    const r = spawnSync(process.execPath, [jcoBin, ...args], { stdio: ['ignore', 'ignore', 'pipe'] });
    if (r.status !== 0) die(`Error: failed to prepare '${path}': ${r.stderr}`, 1);
  };
  jco('transpile', path, '-o', tmp, '--name', 'component', '-q', '--no-typescript');
  writeFileSync(join(tmp, 'package.json'), '{"type":"module"}\n');
  try {
    renameSync(tmp, dir);
  } catch {
    rmSync(tmp, { recursive: true, force: true });
  }
  return entry;
}

// 'core' (preview 1 module), 'component', or none.
function layer(bytes) {
  if (bytes.length < 8 || bytes.readUInt32LE(0) !== 0x6d736100) return undefined;
  const version = bytes.readUInt32LE(4);
  return version === 1 ? 'core' : version === 0x1000d ? 'component' : undefined;
}

async function runComponent(bytes, path, name, opts, preopens) {
  const entry = transpiled(bytes, path);
  const shim = (m) => import(pathToFileURL(join(here, 'node_modules', '@bytecodealliance', 'preview2-shim', 'dist', 'nodejs', `${m}.js`)));
  const [fs, cliShim, sockets] = await Promise.all([shim('filesystem'), shim('cli'), shim('sockets')]);
  fs._setPreopens(preopens, { enableMutateDirectory: true });
  cliShim._setArgs([name, ...opts.args]);
  cliShim._setEnv(opts.env);
  cliShim._setCwd('/');
  const f = opts.flags;
  const network = cli === 'wasmtime' ? f['inherit-network'] === true : f.net === true;
  if (!network || f.tcp === false) sockets._denyTcp();
  if (!network || f.udp === false) sockets._denyUdp();
  if (!network || (cli === 'wasmtime' && f['allow-ip-name-lookup'] !== true)) sockets._denyDnsLookup();
  const component = await import(pathToFileURL(entry));
  try {
    component.run.run();
  } catch (e) {
    // A `run` that returns its error result ends with status 1, as wasmtime does.
    if (e?.constructor?.name === 'ComponentError') return 1;
    throw e;
  }
  return 0;
}

async function main() {
  // The build transpiles the components it makes, so that no run pays for it.
  if (cli === '--prepare') {
    for (const path of argv) transpiled(readFileSync(path), path);
    return 0;
  }
  if (argv.length === 1 && (argv[0] === '--version' || argv[0] === '-V')) {
    const names = { wasmtime: 'wasmtime', wasmer: 'wasmer', 'wasix-host-runner': 'wasix-host-runner' };
    process.stdout.write(`${names[cli] ?? cli} ${kVersion} (on Node ${process.versions.node})\n`);
    return 0;
  }
  let opts;
  try {
    opts = cli === 'wasmtime' ? parseWasmtime(argv) : cli === 'wasmer' ? parseWasmer(argv) : parseHostRunner(argv);
  } catch (e) {
    if (e instanceof UsageError) die(`error: ${e.message}`, 2);
    throw e;
  }
  const path = modulePath(opts.module);
  const preopens = checkDirs(opts.dirs);
  const bytes = readFileSync(path);
  const name = basename(opts.module);
  if (!layer(bytes)) die(`Error: '${opts.module}' is not a WebAssembly module or component`, 1);
  try {
    if (layer(bytes) === 'core') return await runPreview1(bytes, [name, ...opts.args], opts.env, preopens);
    return await runComponent(bytes, path, name, opts, preopens);
  } catch (e) {
    if (e instanceof WebAssembly.RuntimeError) {
      process.stderr.write(`Error: failed to run main module \`${opts.module}\`\n\nCaused by:\n    wasm trap: ${e.message}\n`);
      return 134;
    }
    throw e;
  }
}

// Exit as soon as the module is done: its output is written synchronously, and waiting for the
// host's helper threads to wind down costs a noticeable part of a short command.
main().then(
  (code) => process.exit(code ?? 0),
  (e) => die(`Error: ${e?.stack ?? e}`, 1),
);
