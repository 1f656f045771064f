// The world around the program for the journey: the loopback job server, the
// program itself with its web engine open to a debugger on loopback, the
// private CUPS queues' captured bytes, the Secret Service, and the ESC/POS
// bytes the journey expects at the printer.
import { spawn, execFileSync } from 'node:child_process'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { parseArgs } from 'node:util'
import zlib from 'node:zlib'
import { chromium } from 'playwright-core'
import WebSocket, { WebSocketServer } from 'ws'

export const KEY = 'e2e-key-7Q2mX9vLp4'
export const SECRET_SERVICE = ['server', 'mirevale-printer', 'user', 'venue-key']

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..')

/**
 * The command line every end-to-end test takes: the job server script and the
 * artifacts folder, both defaulting to the checkout's, plus `own` options.
 */
export function testOptions(own) {
  return parseArgs({
    options: {
      ...own,
      'job-server': { type: 'string', default: path.join(ROOT, 'scripts', 'job-server.py') },
      artifacts: { type: 'string', default: path.join(ROOT, 'tests', 'artifacts') },
    },
  }).values
}

export function say(message) {
  console.log('journey: ' + message)
}

/** Runs the steps of a journey in turn, each [name, step], naming each first. */
export async function runSteps(steps) {
  for (const [name, step] of steps) {
    say(name)
    await step()
  }
}

export function check(condition, message) {
  if (!condition) throw new Error(message)
}

/**
 * Polls `probe` every `everyMs` until it returns something truthy; the limit
 * only bounds a broken build.
 */
export async function waitFor(what, probe, limitMs = 30000, everyMs = 200) {
  const deadline = Date.now() + limitMs
  let last
  for (;;) {
    try {
      last = await probe()
      if (last) return last
    } catch (error) {
      last = error
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${String(last)})`)
    await new Promise((resolve) => setTimeout(resolve, everyMs))
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

// ---- processes ---------------------------------------------------------------

function readFirstLine(stream, limitMs) {
  return new Promise((resolve, reject) => {
    let text = ''
    const timer = setTimeout(() => reject(new Error('no first line')), limitMs)
    stream.on('end', () => {
      clearTimeout(timer)
      reject(new Error('ended before its first line'))
    })
    stream.on('data', (chunk) => {
      text += chunk
      const end = text.indexOf('\n')
      if (end >= 0) {
        clearTimeout(timer)
        resolve(text.slice(0, end).trim())
      }
    })
  })
}

/** Ends a child started with `detached` (its own process group) and its helpers. */
export async function stopGroup(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return
  const ended = new Promise((resolve) => child.once('exit', resolve))
  try {
    process.kill(-child.pid, 'SIGTERM')
  } catch {
    return
  }
  const late = await Promise.race([ended.then(() => false), new Promise((r) => setTimeout(() => r(true), 10000))])
  if (late) say(`pid ${child.pid} did not end after SIGTERM; killing its group`)
  try {
    process.kill(-child.pid, 'SIGKILL') // the web engine's helpers share the group
  } catch {
    // already gone
  }
}

/**
 * Starts scripts/job-server.py on `port` (0: any free one). A fixed port that
 * is taken makes it fail; the error text then names the server's complaint.
 */
export async function startJobServer(script, work, { jobs, printers, manifests = {}, port = 0 }) {
  const file = (name, value) => {
    const p = path.join(work, name)
    fs.writeFileSync(p, JSON.stringify(value))
    return p
  }
  const files = path.join(work, 'files')
  const child = spawn(
    'python3',
    [script, '--jobs', file('jobs.json', jobs), '--printers', file('printers.json', printers), '--files', files,
      '--manifests', file('manifests.json', manifests), '--reports', path.join(work, 'reports.jsonl'), '--key', KEY,
      '--port', String(port)],
    { detached: true, stdio: ['ignore', 'pipe', fs.openSync(path.join(work, 'job-server.err'), 'w')] },
  )
  let listening
  try {
    listening = await readFirstLine(child.stdout, 20000)
  } catch (error) {
    await stopGroup(child)
    const complaint = fs.readFileSync(path.join(work, 'job-server.err'), 'utf8').trim().split('\n').pop()
    throw new Error(`the job server did not start (${error.message}): ${complaint}`)
  }
  const base = `http://127.0.0.1:${listening}`
  return {
    child,
    base,
    async state() {
      return (await fetch(base + '/__control')).json()
    },
    async control(change) {
      const reply = await fetch(base + '/__control', { method: 'POST', body: JSON.stringify(change) })
      if (!reply.ok) throw new Error('control refused: ' + (await reply.text()))
    },
  }
}

// What Qt WebEngine's debugger refuses but Playwright asks on connecting; the
// journey needs none of it (no downloads through the engine).
const ANSWERED_HERE = new Set(['Browser.setDownloadBehavior'])

// Playwright's own scripts call Element.checkVisibility, which arrived after
// the engine's Chromium 102. The stand-in is put in front of those scripts only
// (they run in Playwright's isolated world, never in the page's): an element is
// visible when neither it nor an ancestor is display: none.
const CHECK_VISIBILITY = `if (!Element.prototype.checkVisibility) {
  Element.prototype.checkVisibility = function () {
    for (let e = this; e; e = e.parentElement || (e.getRootNode() && e.getRootNode().host)) {
      if (getComputedStyle(e).display === 'none') return false
    }
    return this.isConnected
  }
}
`

function adapted(message) {
  const expression = message.params?.expression
  if (message.method === 'Runtime.evaluate' && typeof expression === 'string' && expression.includes('checkVisibility')) {
    return { ...message, params: { ...message.params, expression: CHECK_VISIBILITY + expression } }
  }
  return null
}

/**
 * A loopback relay between Playwright and the web engine's debugger that
 * answers the methods in `answered` itself, gives Playwright's scripts what
 * the older engine lacks, and passes everything else through unchanged.
 */
async function startDebuggerRelay(browserSocketUrl, answered) {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 })
  await new Promise((resolve) => server.once('listening', resolve))
  server.on('connection', (client) => {
    const engine = new WebSocket(browserSocketUrl, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 })
    const pending = []
    engine.on('open', () => pending.splice(0).forEach((m) => engine.send(m)))
    engine.on('message', (data) => client.readyState === WebSocket.OPEN && client.send(data.toString()))
    engine.on('close', () => client.close())
    engine.on('error', () => client.close())
    client.on('close', () => engine.close())
    client.on('message', (data) => {
      let text = data.toString()
      const message = JSON.parse(text)
      const changed = adapted(message)
      if (changed) text = JSON.stringify(changed)
      if (answered.has(message.method)) {
        const reply = { id: message.id, result: {} }
        if (message.sessionId) reply.sessionId = message.sessionId
        client.send(JSON.stringify(reply))
      } else if (engine.readyState === WebSocket.OPEN) {
        engine.send(text)
      } else {
        pending.push(text)
      }
    })
  })
  return { url: `ws://127.0.0.1:${server.address().port}/`, close: () => server.close() }
}

/**
 * Starts the program with its web engine's debugger on a loopback port and
 * connects to the page it shows. The relay also answers the debugger methods
 * in `answer` itself, so that the engine never carries them out.
 */
export async function startProgram(program, env, logPath, answer = []) {
  const port = await freePort()
  const out = fs.openSync(logPath, 'a')
  const child = spawn(program, [], {
    cwd: env.HOME,
    env: { ...env, QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}` },
    detached: true,
    stdio: ['ignore', out, out],
  })
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve(code)))
  const endpoint = `http://127.0.0.1:${port}`
  try {
    const version = await waitFor('the web engine debugger', async () => {
      if (child.exitCode !== null) throw new Error(`the program ended with status ${child.exitCode}`)
      return (await fetch(endpoint + '/json/version')).json()
    })
    const relay = await startDebuggerRelay(version.webSocketDebuggerUrl, new Set([...ANSWERED_HERE, ...answer]))
    const browser = await chromium.connectOverCDP(relay.url, { timeout: 30000 })
    browser.on('disconnected', () => relay.close())
    const page = await waitFor('the program page', () =>
      browser
        .contexts()
        .flatMap((context) => context.pages())
        .find((p) => p.url().startsWith('app://localhost/')),
    )
    return { child, exited, browser, page }
  } catch (error) {
    await stopGroup(child)
    throw error
  }
}

/**
 * A person at the program: its HOME, configuration, cache and downloads
 * folders inside `work`, the program started there with the page in reach,
 * and a screenshot folder that each run starts empty.
 */
export class Session {
  /** `answer`: debugger methods that the engine must not carry out for this session (see startProgram). */
  constructor(work, program, shots, answer = []) {
    this.work = work
    this.answer = answer
    this.programFile = program
    this.shots = shots
    this.dialogs = []
    this.home = path.join(work, 'home')
    this.configHome = path.join(work, 'config')
    this.downloads = path.join(this.home, 'Downloads')
    this.programLog = path.join(work, 'program.log')
    fs.mkdirSync(this.downloads, { recursive: true })
    fs.mkdirSync(this.configHome, { recursive: true })
    fs.rmSync(this.shots, { recursive: true, force: true })
    fs.mkdirSync(this.shots, { recursive: true })
  }

  env() {
    const env = { ...process.env }
    delete env.MIREVALE_SMOKE_TEST
    delete env.DOMAIN_URL
    return {
      ...env,
      HOME: this.home,
      XDG_CONFIG_HOME: this.configHome,
      XDG_CACHE_HOME: path.join(this.work, 'cache'),
      XDG_DOWNLOAD_DIR: this.downloads,
      LC_ALL: 'C.UTF-8',
    }
  }

  async launch() {
    this.program = await startProgram(this.programFile, this.env(), this.programLog, this.answer)
    this.page = this.program.page
    // The engine shows the page's dialogs as the program's own message boxes
    // and does not let a debugger answer them: the journey answers them on
    // screen (pressReturnOnDialog) and only reads their text here.
    this.page.on('dialog', (dialog) => this.dialogs.push({ type: dialog.type(), message: dialog.message() }))
    await this.page.getByRole('heading', { name: 'Printer Configuration' }).waitFor()
  }

  async quit() {
    if (!this.program) return
    await this.program.browser.close().catch(() => {})
    await stopGroup(this.program.child)
    this.program = null
  }

  async shot(name) {
    const file = path.join(this.shots, `${name}.png`)
    await this.page.screenshot({ path: file })
    say(`step done, screenshot ${path.relative(ROOT, file)}`)
  }

  /** The whole X screen rather than the page: for steps where the window is not on it. */
  screenShot(name) {
    const file = path.join(this.shots, `${name}.png`)
    captureScreen(file)
    say(`step done, screenshot ${path.relative(ROOT, file)}`)
  }

  /** A saved set-up, as a returning user has one, written before the program starts. */
  writeConfig(config) {
    const folder = path.join(this.configHome, 'mirevale-printer')
    fs.mkdirSync(folder, { recursive: true, mode: 0o700 })
    fs.writeFileSync(path.join(folder, 'config.json'), JSON.stringify(config, null, 2))
  }

  /** Keeps the program's output beside the screenshots. */
  keepLog() {
    if (fs.existsSync(this.programLog)) fs.copyFileSync(this.programLog, path.join(this.shots, 'program.log'))
  }
}

// ---- other ends --------------------------------------------------------------

export function secretStoreKey() {
  try {
    return execFileSync('secret-tool', ['lookup', ...SECRET_SERVICE], { encoding: 'utf8' })
  } catch {
    return null
  }
}

/** Forgets the stored key: earlier runs in the same session may have left one. */
export function clearSecretStore() {
  try {
    execFileSync('secret-tool', ['clear', ...SECRET_SERVICE], { stdio: 'ignore' })
  } catch {
    // nothing was stored; the first step checks that the store is empty
  }
}

/** Stops (cupsdisable) or starts (cupsenable) a queue of the private CUPS server. */
export function setQueueRunning(queue, running) {
  execFileSync(running ? 'cupsenable' : 'cupsdisable', [queue], { stdio: 'ignore', timeout: 20000 })
}

/** The trimmed text of every element of the page with data-testid `testId`, in page order. */
export function testIdTexts(page, testId) {
  return page.getByTestId(testId).evaluateAll((elements) => elements.map((e) => e.textContent.trim()))
}

/** New capture files of one queue since `seen`, oldest first. */
export function captures(dir, queue, seen) {
  const pattern = new RegExp(`^${queue}-(\\d+)\\.data$`)
  return fs
    .readdirSync(dir)
    .filter((name) => pattern.test(name) && !seen.has(name))
    .sort((a, b) => Number(a.match(pattern)[1]) - Number(b.match(pattern)[1]))
    .map((name) => ({ name, bytes: fs.readFileSync(path.join(dir, name)) }))
}

export function describeDifference(got, want) {
  for (let i = 0; i < Math.min(got.length, want.length); i++) {
    if (got[i] !== want[i]) {
      return `first difference at byte ${i}: got ${got.subarray(i, i + 16).toString('hex')} want ${want
        .subarray(i, i + 16)
        .toString('hex')}`
    }
  }
  return `lengths differ: got ${got.length} bytes, want ${want.length}`
}

export function expectBytes(what, got, want) {
  if (!Buffer.from(got).equals(Buffer.from(want))) throw new Error(`${what}: ${describeDifference(got, want)}`)
}

// ---- expected printer bytes ---------------------------------------------------

/** ESC @, ESC a 0, ESC ! 0, the text's UTF-8 bytes, three line feeds, ESC i. */
export function textJob(text) {
  return Buffer.concat([Buffer.from([0x1b, 0x40, 0x1b, 0x61, 0x00, 0x1b, 0x21, 0x00]), Buffer.from(text, 'utf8'),
    Buffer.from('\n\n\n'), Buffer.from([0x1b, 0x69])])
}

/** ESC p m 25 250: pin 1 is m = 1, pin 2 is m = 0. */
export function drawerPulse(pinOne) {
  return Buffer.from([0x1b, 0x70, pinOne ? 1 : 0, 0x19, 0xfa])
}

/**
 * A 21x9 picture with a frame, a diagonal and colours on both sides of the
 * printing threshold (299 R + 587 G + 114 B < 180000 prints a dot).
 */
export function fixturePixels() {
  const width = 21
  const height = 9
  const palette = [[0, 0, 0], [255, 255, 255], [150, 150, 150], [200, 200, 200], [255, 0, 0], [255, 255, 0],
    [0, 0, 255], [179, 181, 181], [180, 180, 179]]
  const rows = []
  for (let y = 0; y < height; y++) {
    const row = []
    for (let x = 0; x < width; x++) {
      if (y === 0 || y === height - 1 || x === 0 || x === width - 1) row.push(palette[0])
      else if (x === y * 2) row.push(palette[4])
      else row.push(palette[1 + ((x + 3 * y) % (palette.length - 1))])
    }
    rows.push(row)
  }
  return { width, height, rows }
}

function pngChunk(kind, data) {
  const body = Buffer.concat([Buffer.from(kind, 'latin1'), data])
  const size = Buffer.alloc(4)
  size.writeUInt32BE(data.length)
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(zlib.crc32(body) >>> 0)
  return Buffer.concat([size, body, crc])
}

/** `rows` hold [r, g, b] triples, or are RGB buffers already (as xwdImage gives them). */
export function encodePng({ width, height, rows }, level = 9) {
  const raw = Buffer.concat(rows.flatMap((row) => [Buffer.from([0]), Buffer.isBuffer(row) ? row : Buffer.from(row.flat())]))
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header.set([8, 2, 0, 0, 0], 8)
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), pngChunk('IHDR', header),
    pngChunk('IDAT', zlib.deflateSync(raw, { level })), pngChunk('IEND', Buffer.alloc(0))])
}

/**
 * The thermal image path: ESC @, ESC a 0, ESC l 0, ESC Q 0, three line feeds,
 * one GS v 0 command per dot row at the image's own width, three line feeds
 * and GS V 0.
 */
export function imageJob({ width, rows }) {
  const perRow = Math.ceil(width / 8)
  const parts = [Buffer.from([0x1b, 0x40, 0x1b, 0x61, 0, 0x1b, 0x6c, 0, 0x1b, 0x51, 0, 10, 10, 10])]
  for (const row of rows) {
    parts.push(Buffer.from([0x1d, 0x76, 0x30, 0, perRow % 256, perRow >> 8, 1, 0]))
    const data = Buffer.alloc(perRow)
    row.forEach(([r, g, b], x) => {
      if (299 * r + 587 * g + 114 * b < 180000) data[x >> 3] |= 0x80 >> (x % 8)
    })
    parts.push(data)
  }
  parts.push(Buffer.from([10, 10, 10, 0x1d, 0x56, 0]))
  return Buffer.concat(parts)
}

// ---- the screen, as the operator sees it -------------------------------------

/**
 * What `xwd -silent` with `args` (`-root`, or `-id` and a window) captures,
 * as RGB rows of `width` * 3 bytes.
 */
export function xwdImage(args) {
  const data = execFileSync('xwd', ['-silent', ...args], { maxBuffer: 256 * 1024 * 1024 })
  const field = (i) => data.readUInt32BE(i * 4)
  const [headerSize, format, width, height, byteOrder, bitsPerPixel, bytesPerLine, ncolors] =
    [field(0), field(2), field(4), field(5), field(7), field(11), field(12), field(19)]
  if (format !== 2 || (bitsPerPixel !== 24 && bitsPerPixel !== 32)) throw new Error('unexpected xwd layout')
  const masks = [field(14), field(15), field(16)]
  const shifts = masks.map((m) => Math.log2(m & -m))
  const step = bitsPerPixel / 8
  const offset = headerSize + ncolors * 12
  const rows = []
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(width * 3)
    for (let x = 0; x < width; x++) {
      const at = offset + y * bytesPerLine + x * step
      const v = byteOrder === 0 ? data.readUIntLE(at, step) : data.readUIntBE(at, step)
      masks.forEach((m, i) => (row[x * 3 + i] = (v & m) >>> shifts[i]))
    }
    rows.push(row)
  }
  return { width, height, rows }
}

/** The part `{ x, y, width, height }` of an xwdImage. */
export function cropImage(image, { x, y, width, height }) {
  return { width, height, rows: image.rows.slice(y, y + height).map((row) => row.subarray(x * 3, (x + width) * 3)) }
}

export function sameImage(a, b) {
  return a.width === b.width && a.height === b.height && a.rows.every((row, y) => row.equals(b.rows[y]))
}

/** The whole X screen (the window and any dialog over it) as a PNG file, through xwd. */
export function captureScreen(file) {
  fs.writeFileSync(file, encodePng(xwdImage(['-root']), 6))
}

/**
 * Every X window under the root, mapped or not, in `xwininfo -root -tree`
 * order: id, name, WM_CLASS words, size, absolute place, and the names of its
 * ancestors below the root (none for a top-level window).
 */
export function windowTree() {
  const text = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8', maxBuffer: 16 * 1024 * 1024 })
  const line = /^(\s*)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): \((.*)\)\s+(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)$/
  const windows = []
  const open = [] // the windows whose children are being listed, by indentation
  for (const found of text.split('\n').map((l) => l.match(line)).filter(Boolean)) {
    const [, indent, id, name = '', classes, width, height, x, y] = found
    while (open.length && open[open.length - 1].indent >= indent.length) open.pop()
    windows.push({
      id, name, classes: [...classes.matchAll(/"([^"]*)"/g)].map((m) => m[1]),
      width: Number(width), height: Number(height), x: Number(x), y: Number(y),
      ancestors: open.map((w) => w.name),
    })
    open.push({ indent: indent.length, name })
  }
  return windows
}

/** Whether an X window is viewable, and its size and absolute place, as xwininfo reports them. */
export function windowState(id) {
  const text = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' })
  const number = (label) => Number(text.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1])
  return {
    viewable: /Map State: IsViewable/.test(text),
    x: number('Absolute upper-left X'),
    y: number('Absolute upper-left Y'),
    width: number('Width'),
    height: number('Height'),
  }
}

/**
 * A person's click: the real X pointer moves to (x, y) and `button` (1 left,
 * 3 right) goes down and up there. The X server carries out the three in
 * order, so the press lands at (x, y); xdotool's --sync would wait long for a
 * pointer already there.
 */
export function clickScreenAt(x, y, button = 1) {
  execFileSync('xdotool', ['mousemove', String(x), String(y), 'click', String(button)])
}

/** The live processes (not zombies) of process group `pgid`, as "pid name". */
export function groupMembers(pgid) {
  const members = []
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    let stat
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8')
    } catch {
      continue // ended meanwhile
    }
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'))
    const [state, , group] = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
    if (Number(group) === pgid && state !== 'Z' && state !== 'X') members.push(`${entry} ${name}`)
  }
  return members
}

/**
 * Starts Debian's trayer, an XEmbed system tray, at the top right of the
 * screen and waits until its panel is on screen. Programs started after it see
 * a tray; it writes its output to `logPath`. Stop it with stopGroup.
 */
export async function startTrayHost(logPath) {
  const out = fs.openSync(logPath, 'a')
  const child = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '100',
    '--heighttype', 'pixel', '--height', '32', '--SetDockType', 'false', '--SetPartialStrut', 'false',
    '--transparent', 'false'], { detached: true, stdio: ['ignore', out, out] })
  try {
    await waitFor('the tray host\'s panel on screen', () => {
      if (child.exitCode !== null) throw new Error(`trayer ended with status ${child.exitCode}`)
      const panel = windowTree().find((w) => w.name === 'panel' && w.classes.includes('trayer'))
      return panel && windowState(panel.id).viewable
    })
  } catch (error) {
    await stopGroup(child)
    throw error
  }
  return child
}

function visibleWindows(namePattern) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', namePattern], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean)
  } catch {
    return [] // xdotool exits 1 when nothing matches
  }
}

/**
 * Presses Return on the program's own dialog window (the engine shows the
 * page's alerts and confirmations as native message boxes, whose default
 * button is OK) and waits until it has gone.
 */
export async function pressReturnOnDialog(namePattern) {
  const [id] = await waitFor('the dialog window', () => {
    const found = visibleWindows(namePattern)
    return found.length ? found : null
  })
  execFileSync('xdotool', ['windowfocus', id, 'key', '--clearmodifiers', 'Return'])
  await waitFor('the dialog to close', () => !visibleWindows(namePattern).includes(id))
}
