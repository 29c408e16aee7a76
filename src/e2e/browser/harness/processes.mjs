// The programs a browser test file runs: finding them (a missing one fails with its name and
// the package that brings it, never a skip), running a command to its end, and keeping a
// long-running child whose output is collected and which is always stopped again.
import { spawn } from 'node:child_process';
import { constants } from 'node:fs';
import { access } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const kInstallHint = 'scripts/install-deps --test, which make test runs';

async function executable(file) {
  try {
    await access(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// The absolute path of a program: a path given by the build (from an environment variable),
// or the first match in the folders `first`, on PATH and in /usr/sbin (where nginx lives,
// often not on PATH).
export async function requireProgram({ name, what, env, installedBy, first = [] }) {
  if (env !== undefined) {
    const given = process.env[env];
    if (!given) throw new Error(`${what} is not known: ${env} is unset (run the browser tests through ctest)`);
    if (!(await executable(given))) throw new Error(`${what} is missing: ${given} (build it first)`);
    return given;
  }
  const dirs = [...first, ...(process.env.PATH ?? '').split(path.delimiter).filter(Boolean), '/usr/sbin', '/sbin'];
  for (const dir of dirs) {
    const file = path.join(dir, name);
    if (await executable(file)) return file;
  }
  throw new Error(`${what} is missing: no ${name} on PATH or in /usr/sbin; install the Debian package ` +
                  `${installedBy} with ${kInstallHint}`);
}

// The module, or an error naming it and how it is installed.
export async function requireModule(name) {
  try {
    return await import(name);
  } catch (err) {
    if (err?.code !== 'ERR_MODULE_NOT_FOUND') throw err;
    throw new Error(`the Node module ${name} is missing: install it with ${kInstallHint} (npm ci)`);
  }
}

// Runs a program to its end; resolves with its output, or rejects with its exit status and
// standard error when it fails.
export function run(file, args, { env, timeoutMs = 120_000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(new Error(`${path.basename(file)} could not start: ${err.message}`));
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (code === 0) {
        resolve({ stdout, stderr });
        return;
      }
      const how = signal ? `was killed by ${signal}` : `exited with status ${code}`;
      reject(new Error(`${path.basename(file)} ${args.join(' ')} ${how}:\n${stderr || stdout}`));
    });
  });
}

// The children still running. However the test file ends, none of them outlives it: a
// signal ends the file through its exit, and the exit kills what is left.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGTERM');
});
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => process.exit(128 + os.constants.signals[signal]));
}

// A child that runs until stop(): its standard output and error are collected, and a
// caller can wait for a text to appear in either.
export class Child {
  constructor(name, file, args, { env } = {}) {
    this.name = name;
    this.output = '';
    this.exit = null;  // { code, signal } once it ended
    this.waiters = new Set();
    this.process = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    running.add(this.process);
    const collect = (d) => {
      this.output += d;
      this.notify();
    };
    this.process.stdout.setEncoding('utf8').on('data', collect);
    this.process.stderr.setEncoding('utf8').on('data', collect);
    this.ended = new Promise((resolve) => {
      this.process.on('error', (err) => {
        running.delete(this.process);
        this.output += `\n${name} could not start: ${err.message}\n`;
        this.exit = { code: null, signal: null };
        this.notify();
        resolve(this.exit);
      });
      this.process.on('close', (code, signal) => {
        running.delete(this.process);
        this.exit = { code, signal };
        this.notify();
        resolve(this.exit);
      });
    });
  }

  notify() {
    for (const waiter of this.waiters) waiter();
  }

  // Resolves with the first non-null answer of match(output); rejects when the child ends
  // first or the time is up, with what it printed.
  waitFor(match, what, timeoutMs = 30_000) {
    return new Promise((resolve, reject) => {
      const done = (err, value) => {
        clearTimeout(timer);
        this.waiters.delete(check);
        if (err) reject(err);
        else resolve(value);
      };
      const check = () => {
        const found = match(this.output);
        if (found != null) done(null, found);
        else if (this.exit) done(new Error(`${this.name} ended before ${what}:\n${this.output}`));
      };
      const timer = setTimeout(
          () => done(new Error(`${this.name}: no ${what} within ${timeoutMs} ms:\n${this.output}`)), timeoutMs);
      this.waiters.add(check);
      check();
    });
  }

  // Sends the signal and waits for the end; a child still running after timeoutMs is
  // killed. Resolves with { code, signal }.
  async stop(signal = 'SIGTERM', timeoutMs = 30_000) {
    if (!this.exit) {
      this.process.kill(signal);
      const timer = setTimeout(() => this.process.kill('SIGKILL'), timeoutMs);
      await this.ended;
      clearTimeout(timer);
    }
    return this.exit;
  }
}

// A loopback TCP port that nothing listens on at the moment of asking.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}
