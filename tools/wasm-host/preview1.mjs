// Core modules (WASI preview 1) on `node:wasi`, with every path a module names checked beneath
// the mapped directory it starts from. node:wasi resolves symbolic links only where the whole
// path exists, so on its own it lets a module create a file through a linked directory that
// leads out of its mapping; here such a call fails with ENOTCAPABLE before it reaches the engine.
import { lstatSync, readlinkSync, realpathSync } from 'node:fs';
import { posix } from 'node:path';
import { WASI } from 'node:wasi';

const ENOTCAPABLE = 76;
const LOOKUP_SYMLINK_FOLLOW = 1;
const kMaxLinks = 40;

function inside(path, root) {
  return path === root || path.startsWith(root === '/' ? '/' : root + '/');
}

// Whether `rel` (relative to the directory `dir` under `root`) stays beneath `root` when every
// symbolic link on the way is followed (the last one only when `followLast`).
export function staysBeneath(root, dir, rel, followLast) {
  if (rel.startsWith('/')) return false;
  let current = dir;
  let pending = rel.split('/').filter((s) => s !== '' && s !== '.');
  let links = 0;
  while (pending.length) {
    const segment = pending.shift();
    if (segment === '..') {
      if (current === root) return false;
      current = posix.dirname(current);
      continue;
    }
    const candidate = posix.join(current, segment);
    let st;
    try {
      st = lstatSync(candidate);
    } catch {
      // Nothing there yet: the rest is created or looked up below `candidate`, name by name.
      current = candidate;
      continue;
    }
    if (st.isSymbolicLink() && (pending.length || followLast)) {
      if (++links > kMaxLinks) return false;
      const target = readlinkSync(candidate);
      if (target.startsWith('/')) return false;  // an absolute link names a host path
      pending = [...target.split('/').filter((s) => s !== '' && s !== '.'), ...pending];
      continue;
    }
    current = candidate;
  }
  return inside(current, root);
}

// Runs the module; returns its exit code.
export async function runPreview1(bytes, args, env, preopens) {
  // Host directories of the module's directory descriptors: the preopens get 3, 4, ... in order.
  const dirs = new Map();
  let fd = 3;
  for (const host of Object.values(preopens)) {
    const real = realpathSync(host);
    dirs.set(fd++, { root: real, dir: real });
  }
  const wasi = new WASI({ version: 'preview1', args, env, preopens, returnOnExit: true });
  const imports = wasi.getImportObject();
  const p1 = imports.wasi_snapshot_preview1;
  let memory;
  const text = (ptr, len) => Buffer.from(memory.buffer, ptr, len).toString('utf8');
  const allowed = (dirfd, ptr, len, follow) => {
    const d = dirs.get(dirfd);
    return !d || staysBeneath(d.root, d.dir, text(ptr, len), follow);
  };
  const wrap = (name, check) => {
    const inner = p1[name];
    p1[name] = (...a) => (check(...a) ? inner(...a) : ENOTCAPABLE);
  };
  wrap('path_create_directory', (f, p, l) => allowed(f, p, l, false));
  wrap('path_filestat_get', (f, fl, p, l) => allowed(f, p, l, fl & LOOKUP_SYMLINK_FOLLOW));
  wrap('path_filestat_set_times', (f, fl, p, l) => allowed(f, p, l, fl & LOOKUP_SYMLINK_FOLLOW));
  wrap('path_link', (of, ofl, op, ol, nf, np, nl) => allowed(of, op, ol, ofl & LOOKUP_SYMLINK_FOLLOW) && allowed(nf, np, nl, false));
  wrap('path_readlink', (f, p, l) => allowed(f, p, l, false));
  wrap('path_remove_directory', (f, p, l) => allowed(f, p, l, false));
  wrap('path_rename', (of, op, ol, nf, np, nl) => allowed(of, op, ol, false) && allowed(nf, np, nl, false));
  wrap('path_symlink', (op, ol, f, p, l) => allowed(f, p, l, false));
  wrap('path_unlink_file', (f, p, l) => allowed(f, p, l, false));
  const open = p1.path_open;
  p1.path_open = (f, fl, p, l, ...rest) => {
    const rel = text(p, l);
    const d = dirs.get(f);
    if (d && !staysBeneath(d.root, d.dir, rel, fl & LOOKUP_SYMLINK_FOLLOW)) return ENOTCAPABLE;
    const rc = open(f, fl, p, l, ...rest);
    if (rc === 0 && d) {
      // A directory opened here is the start of later relative lookups (chdir emulation).
      const opened = new DataView(memory.buffer).getUint32(rest[rest.length - 1], true);
      let dir = posix.join(d.dir, rel);
      try {
        dir = realpathSync(dir);
      } catch {}
      dirs.set(opened, { root: d.root, dir });
    }
    return rc;
  };
  const close = p1.fd_close;
  p1.fd_close = (f) => {
    const rc = close(f);
    if (rc === 0) dirs.delete(f);
    return rc;
  };
  const renumber = p1.fd_renumber;
  p1.fd_renumber = (from, to) => {
    const rc = renumber(from, to);
    if (rc === 0) {
      if (dirs.has(from)) dirs.set(to, dirs.get(from));
      else dirs.delete(to);
      dirs.delete(from);
    }
    return rc;
  };
  const module = await WebAssembly.compile(bytes);
  const instance = await WebAssembly.instantiate(module, imports);
  memory = instance.exports.memory;
  return wasi.start(instance);
}
