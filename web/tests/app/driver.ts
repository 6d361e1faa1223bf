// The real application under Xvfb, driven through WebKitWebDriver's HTTP protocol.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
import { appendFileSync, closeSync, existsSync, openSync, readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:net';

export interface Running {
  process: ChildProcess;
  stop: () => Promise<void>;
}

function stopper(child: ChildProcess): () => Promise<void> {
  return () =>
    new Promise((done) => {
      if (child.exitCode !== null || child.signalCode !== null) return done();
      child.once('exit', () => done());
      child.kill('SIGTERM');
      setTimeout(() => child.kill('SIGKILL'), 5000).unref();
    });
}

// An X server on a display number it chooses itself. Without -noreset it resets whenever its last
// client leaves, and a program that starts during the reset cannot open the display: the driver
// then waits for a window that never comes.
export async function startXvfb(): Promise<Running & { display: string }> {
  const child = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x900x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const display = await new Promise<string>((resolve, reject) => {
    let text = '';
    child.stdout!.on('data', (chunk: Buffer) => {
      text += chunk.toString();
      const line = /^(\d+)\n/.exec(text);
      if (line) resolve(`:${line[1]}`);
    });
    child.once('exit', () => reject(new Error('Xvfb ended before it told its display')));
  });
  return { process: child, display, stop: stopper(child) };
}

export async function freePort(): Promise<number> {
  return new Promise((resolve) => {
    const server = createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as { port: number };
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));

// `promise`, or a failure naming `what` once `limitMs` passed: the limit only turns an answer that
// never comes into a failure instead of a test that hangs.
export function within<T>(promise: Promise<T>, limitMs: number, what: string): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${limitMs} ms`)), limitMs);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// The processes whose parent is `pid`.
function childrenOf(pid: number): number[] {
  const children: number[] = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (parent === pid) children.push(Number(name));
    } catch {
      // Ended while the folder was read.
    }
  }
  return children;
}

// Whether the lock file `lock` is free within `limitSeconds`: flock(1) blocks until the program
// holding it has ended (a program's lock goes with its last descriptor), or gives up at the limit.
function lockFreed(lock: string, limitSeconds: number): Promise<boolean> {
  if (!existsSync(lock)) return Promise.resolve(true);
  return new Promise((resolve, reject) => {
    const waiter = spawn('flock', ['-w', String(limitSeconds), '-E', '75', lock, 'true'], { stdio: 'ignore' });
    waiter.once('error', reject);
    waiter.once('exit', (code) =>
      code === 0 ? resolve(true) : code === 75 ? resolve(false) : reject(new Error(`flock ${lock} ended with ${code}`)),
    );
  });
}

export class Driver {
  private readonly sessions: Session[] = [];

  private constructor(
    readonly base: string,
    private readonly running: Running,
    private readonly log: string,
    private readonly instanceLock: string,
  ) {}

  // The driver's standard error, and with it the program's, goes to the file `log`; the programs
  // it starts hold `instanceLock` while they run.
  static async start(env: NodeJS.ProcessEnv, log: string, instanceLock: string): Promise<Driver> {
    const port = await freePort();
    const errors = openSync(log, 'w');
    const child = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'ignore', errors] });
    closeSync(errors);
    const driver = new Driver(`http://127.0.0.1:${port}`, { process: child, stop: stopper(child) }, log, instanceLock);
    // A minute at most: the limit only turns a driver that never listens into a failure.
    for (let attempt = 0; attempt < 600; attempt += 1) {
      try {
        if ((await fetch(`${driver.base}/status`)).ok) return driver;
      } catch {
        // Not listening yet.
      }
      await sleep(100);
    }
    throw new Error('WebKitWebDriver did not start');
  }

  // The driver starts the program itself; a program that never reaches the driver (one that
  // handed over to an instance still running, say) fails the start at the request's limit.
  async session(binary: string, args: string[]): Promise<Session> {
    const answer = await request(`${this.base}/session`, 'POST', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary, args }, timeouts: { script: kScriptLimitMs } },
      },
    }).catch((error: unknown) => {
      // A start that never reached the driver: what its processes were waiting for, if any run.
      if (error instanceof Error && error.name === 'TimeoutError') this.recordStacks();
      const said = readFileSync(this.log, 'utf8').split('\n').slice(-40).join('\n');
      const running = this.running.process.pid === undefined ? [] : descendantsOf(this.running.process.pid);
      throw new Error(
        `${String(error)}; running under the driver: ${running.map((pid) => `${pid} (${processName(pid)})`).join(', ') || 'nothing'}; the program's last lines:\n${said}`,
      );
    });
    const session = new Session(`${this.base}/session/${(answer as { sessionId: string }).sessionId}`, () =>
      this.recordStacks(),
    );
    this.sessions.push(session);
    return session;
  }

  // Ends the sessions and waits for the instance lock to be free (the next start in the same home
  // would hand over to a program still holding it), killing the programs the driver started when
  // they do not end, then stops the driver. Safe to call again.
  async stop(): Promise<void> {
    const pid = this.running.process.pid;
    const programs = pid === undefined ? [] : childrenOf(pid);
    for (const session of this.sessions.splice(0)) await session.end();
    const ended = await lockFreed(this.instanceLock, 90);
    if (!ended) for (const program of programs) process.kill(program, 'SIGKILL');
    const freed = ended || (await lockFreed(this.instanceLock, 30));
    await this.running.stop();
    if (!ended) throw new Error(`the program did not end with its session: ${programs.join(' ')} killed`);
    if (!freed) throw new Error(`the program outlived SIGKILL: ${programs.join(' ')}`);
  }

  // Every thread's stack of the processes under the driver (the program and its web process among
  // them) into the start's log, when a request found them stalled: what they were waiting for.
  private recordStacks(): void {
    const driver = this.running.process.pid;
    if (!existsSync('/usr/bin/gdb') || driver === undefined) return;
    for (const pid of descendantsOf(driver)) {
      const dump = spawnSync('/usr/bin/gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt'], {
        encoding: 'utf8',
        timeout: 60_000,
      });
      appendFileSync(
        this.log,
        `\n--- stacks of ${pid} (${processName(pid)}):\n${dump.stdout ?? ''}${dump.stderr ?? ''}`,
      );
    }
  }
}

function descendantsOf(pid: number): number[] {
  return childrenOf(pid).flatMap((child) => [child, ...descendantsOf(child)]);
}

function processName(pid: number): string {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return 'gone';
  }
}

// The page scripts carry their own limits; the driver's stays above them.
const kScriptLimitMs = 120_000;

// A limit above every script's, so that a driver or program that stops answering fails the
// request instead of hanging the run.
const kRequestLimitMs = 150_000;

async function request(url: string, method = 'GET', body?: unknown, limitMs = kRequestLimitMs): Promise<unknown> {
  const response = await fetch(url, {
    method,
    headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(limitMs),
  });
  const text = await response.text();
  const value = (text ? JSON.parse(text) : {}).value;
  if (!response.ok) throw new Error(`${method} ${url}: ${response.status} ${JSON.stringify(value)}`);
  return value;
}

const kElement = 'element-6066-11e4-a52e-4f735466cecf';

export class Session {
  constructor(
    readonly url: string,
    private readonly onStall: () => void = () => {},
  ) {}

  // A request of this session; one that reaches its limit first has the stalled stacks recorded.
  private call(url: string, method = 'GET', body?: unknown, limitMs?: number): Promise<unknown> {
    return request(url, method, body, limitMs).catch((error: unknown) => {
      if (error instanceof Error && error.name === 'TimeoutError') this.onStall();
      throw error;
    });
  }

  execute<T>(script: string, args: unknown[] = []): Promise<T> {
    return this.call(`${this.url}/execute/sync`, 'POST', { script, args }) as Promise<T>;
  }

  executeAsync<T>(script: string, args: unknown[] = []): Promise<T> {
    return this.call(`${this.url}/execute/async`, 'POST', { script, args }) as Promise<T>;
  }

  async title(): Promise<string> {
    return (await this.call(`${this.url}/title`)) as string;
  }

  async find(css: string): Promise<string> {
    const found = (await this.call(`${this.url}/element`, 'POST', { using: 'css selector', value: css })) as Record<
      string,
      string
    >;
    return found[kElement];
  }

  async click(css: string): Promise<void> {
    await this.call(`${this.url}/element/${await this.find(css)}/click`, 'POST', {});
  }

  async text(css: string): Promise<string> {
    return (await this.call(`${this.url}/element/${await this.find(css)}/text`)) as string;
  }

  async type(css: string, text: string): Promise<void> {
    const element = await this.find(css);
    await this.call(`${this.url}/element/${element}/clear`, 'POST', {});
    await this.call(`${this.url}/element/${element}/value`, 'POST', { text });
  }

  async screenshot(css?: string): Promise<Buffer> {
    const url = css ? `${this.url}/element/${await this.find(css)}/screenshot` : `${this.url}/screenshot`;
    return Buffer.from((await this.call(url)) as string, 'base64');
  }

  // Polls `script` (a function body returning a value) until it gives something truthy.
  // The default limit is generous: it only turns a page that never gets there into a failure.
  async waitFor<T>(script: string, limitMs = 180_000, args: unknown[] = []): Promise<T> {
    const end = Date.now() + limitMs;
    for (;;) {
      const value = await this.execute<T>(script, args).catch(() => null);
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for: ${script}`);
      await sleep(100);
    }
  }

  // Closes the program's window; the driver's `stop` waits for the program to end.
  async end(): Promise<void> {
    await this.call(this.url, 'DELETE', undefined, 60_000).catch(() => {});
  }
}
