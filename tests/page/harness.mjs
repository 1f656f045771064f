// Shared set-up for the page's browser tests: a static server for dist/ on
// 127.0.0.1, Debian's Chromium through playwright-core, a fake of the program's
// QWebChannel bridge injected before the page loads, and a paused clock.
import http from 'node:http'
import fs from 'node:fs'
import fsp from 'node:fs/promises'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..')
export const DIST = path.join(ROOT, 'dist')
export const ARTIFACTS = path.join(ROOT, 'tests', 'artifacts')
/** The version's only source, which the page and the program both build from. */
export const APP_VERSION = JSON.parse(fs.readFileSync(path.join(ROOT, 'package.json'), 'utf8')).version

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
}

/** Serves dist/ on 127.0.0.1; `/api/*` paths are left to page.route in tests. */
export async function startServer() {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1')
    const relative = decodeURIComponent(url.pathname).replace(/^\/+/, '') || 'index.html'
    const file = path.join(DIST, relative)
    if (!file.startsWith(DIST)) {
      res.writeHead(403).end()
      return
    }
    try {
      const body = await fsp.readFile(file)
      res.writeHead(200, { 'content-type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream' })
      res.end(body)
    } catch {
      res.writeHead(404).end()
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  }
}

// Playwright gives every launch a new, empty profile folder of its own (it
// refuses a --user-data-dir argument) and removes it on close.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    timeout: 30000,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  return {
    browser,
    close: () => browser.close(),
  }
}

// Runs inside the page before any of its scripts. It plays the program's side
// of the QWebChannel protocol: a `bridge` object with the slot `invoke` and the
// signals `settled` and `event`. Answers are given per command as
// {value} (resolve), {error} (reject with that text), {hold: true} (left
// unanswered until the test settles it) or {queue: [...]} (one per call, the
// last one repeating).
function installFakeBridge(responses) {
  const settledHandlers = []
  const eventHandlers = []
  const held = new Map()
  const fake = {
    calls: [],
    responses: { ...responses },
    set(command, spec) {
      this.responses[command] = spec
    },
    heldIds() {
      return [...held.keys()]
    },
    settle(callId, ok, value) {
      if (!held.has(callId)) throw new Error('no held call ' + callId)
      held.delete(callId)
      for (const handler of settledHandlers) handler(callId, ok, JSON.stringify(value))
    },
    emit(name, payload) {
      for (const handler of eventHandlers) handler(name, JSON.stringify(payload))
    },
  }
  const nextSpec = (command) => {
    const spec = fake.responses[command]
    if (spec && Array.isArray(spec.queue)) return spec.queue.length > 1 ? spec.queue.shift() : spec.queue[0]
    return spec
  }
  const bridge = {
    invoke(callId, command, argsJson) {
      fake.calls.push({ id: callId, command, args: JSON.parse(argsJson), t: Date.now() })
      const spec = nextSpec(command)
      if (spec && spec.hold) {
        held.set(callId, command)
        return
      }
      let ok = true
      let value = null
      if (!spec) {
        ok = false
        value = 'fake bridge: no answer for ' + command
      } else if ('error' in spec) {
        ok = false
        value = spec.error
      } else {
        value = spec.value
      }
      // The real channel answers asynchronously, never inside the call.
      Promise.resolve().then(() => {
        for (const handler of settledHandlers) handler(callId, ok, JSON.stringify(value))
      })
    },
    settled: { connect: (handler) => settledHandlers.push(handler) },
    event: { connect: (handler) => eventHandlers.push(handler) },
  }
  window.__fake = fake
  window.qt = { webChannelTransport: { send() {}, onmessage: null } }
  window.QWebChannel = function QWebChannel(transport, ready) {
    if (!transport) throw new Error('no transport')
    Promise.resolve().then(() => ready({ objects: { bridge } }))
  }
}

export const NO_CONFIG = {
  domainUrl: '',
  key: '',
  printerName: 'POS80',
  printerMappings: {},
  openDrawerAfterPrint: false,
  drawerPin: false,
}

export const KEY = 'secretkey-1234567'

export function defaultResponses() {
  return {
    'plugin:event|listen': { value: null },
    'plugin:notification|notify': { value: null },
    get_config_path_command: { value: '/home/op/.config/mirevale-printer/config.json' },
    get_config: { value: NO_CONFIG },
    get_environment_domain_url: { error: 'DOMAIN_URL environment variable is required' },
    save_config: { value: { success: true } },
    fetch_printers: { value: { success: true, printers: [], mappedPrinters: [], localPrinters: [] } },
    test_print: { value: { success: true, message: 'Test print sent' } },
    open_drawer: { value: { success: true, message: 'Drawer opened' } },
    set_polling_status: { value: null },
    update_tray_status: { value: null },
    poll_print_jobs: { value: { status: 204, message: 'No jobs pending', timestamp: '2025-05-01T10:00:00+00:00' } },
    get_latest_logs: { value: [] },
    minimize_to_tray: { value: { success: true, message: 'Window hidden' } },
    check_for_updates: {
      value: {
        success: true,
        has_update: false,
        current_version: '2.0.35',
        latest_version: '2.0.35',
        release_date: '2025-01-01',
        download_info: null,
      },
    },
    download_update: { value: { success: true, file_path: '/home/op/Downloads/x', filename: 'x' } },
    open_downloads_folder: { value: { success: true, message: 'Downloads folder opened' } },
    is_autostart_enabled: { value: { enabled: false, success: true } },
    enable_autostart: { value: { success: true, message: 'Autostart enabled successfully' } },
    disable_autostart: { value: { success: true, message: 'Autostart disabled successfully' } },
  }
}

/** A complete saved configuration pointing at the test server's own origin. */
export function savedConfig(origin, extra = {}) {
  return {
    domainUrl: origin,
    key: KEY,
    printerName: 'POS80',
    printerMappings: { Kitchen: { printerName: 'POS80', isThermal: false } },
    openDrawerAfterPrint: false,
    drawerPin: false,
    ...extra,
  }
}

export function printerList(matches) {
  return {
    value: {
      success: true,
      printers: matches.map((m) => m.apiPrinter),
      mappedPrinters: matches,
      localPrinters: matches[0]?.allLocalOptions ?? [],
    },
  }
}

export const START_TIME = Date.parse('2025-05-01T10:00:00Z')

/**
 * Opens the page with the fake bridge and a paused clock at START_TIME.
 * `responses` overrides the fake's answers; `confirm` answers confirm dialogs.
 */
export async function openPage(browser, server, { responses = {}, waitForStartup = true, viewport } = {}) {
  const context = await browser.newContext({ viewport: viewport ?? { width: 1200, height: 900 } })
  context.setDefaultTimeout(10000)
  const requests = []
  const consoleLines = []
  const dialogs = []
  let confirmAnswer = true
  context.on('request', (request) => requests.push(request.url()))
  await context.clock.install({ time: START_TIME - 60000 })
  await context.clock.pauseAt(START_TIME)
  const page = await context.newPage()
  page.on('console', (message) => consoleLines.push(message.text()))
  page.on('pageerror', (error) => consoleLines.push('pageerror: ' + error.message))
  page.on('dialog', async (dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message() })
    if (dialog.type() === 'confirm' && !confirmAnswer) await dialog.dismiss()
    else await dialog.accept()
  })
  await page.addInitScript(installFakeBridge, { ...defaultResponses(), ...responses })
  await page.goto(server.origin + '/index.html')

  const handle = {
    page,
    context,
    requests,
    consoleLines,
    dialogs,
    setConfirm(answer) {
      confirmAnswer = answer
    },
    async calls(command) {
      const all = await page.evaluate(() => window.__fake.calls)
      return command ? all.filter((call) => call.command === command) : all
    },
    async commands() {
      return (await this.calls()).map((call) => call.command)
    },
    async respond(command, spec) {
      await page.evaluate(([c, s]) => window.__fake.set(c, s), [command, spec])
    },
    async settle(callId, ok, value) {
      await page.evaluate(([id, o, v]) => window.__fake.settle(id, o, v), [callId, ok, value])
    },
    async emit(name, payload) {
      await page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload])
    },
    /** Moves the page's clock on, firing its timers. */
    async advance(ms) {
      await page.clock.runFor(ms)
      await settleMicrotasks(page)
    },
    async waitFor(predicate, what = 'condition', timeout = 5000) {
      const deadline = Date.now() + timeout
      for (;;) {
        if (await predicate()) return
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
        await new Promise((resolve) => setTimeout(resolve, 15))
      }
    },
    async waitForCalls(command, count = 1, timeout = 5000) {
      await this.waitFor(async () => (await this.calls(command)).length >= count, `${count} × ${command}`, timeout)
      return this.calls(command)
    },
    async text(testId) {
      return (await page.getByTestId(testId).first().textContent())?.trim() ?? null
    },
    async texts(testId) {
      return (await page.getByTestId(testId).allTextContents()).map((t) => t.trim())
    },
    async visible(testId) {
      return page.getByTestId(testId).first().isVisible()
    },
    async screenshot(name) {
      fs.mkdirSync(ARTIFACTS, { recursive: true })
      await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true })
    },
    /** Closes the page after checking what it sent out and what it logged. */
    async close({ secrets = [KEY] } = {}) {
      await context.close()
      const outside = requests.filter((url) => {
        const { protocol, hostname } = new URL(url)
        return !(protocol === 'data:' || protocol === 'about:' || hostname === '127.0.0.1')
      })
      if (outside.length > 0) throw new Error('requests left 127.0.0.1: ' + outside.join(', '))
      const leaks = consoleLines.filter((line) => secrets.some((secret) => secret && line.includes(secret)))
      if (leaks.length > 0) throw new Error('the console shows a secret: ' + leaks.join(' | '))
      const pageErrors = consoleLines.filter((line) => line.startsWith('pageerror:'))
      if (pageErrors.length > 0) throw new Error(pageErrors.join(' | '))
    },
  }
  if (waitForStartup) {
    await handle.waitFor(
      async () => (await handle.commands()).includes('is_autostart_enabled'),
      'start-up',
    )
    await settleMicrotasks(page)
  }
  return handle
}

/** Lets pending promise chains in the page run (they do not need the clock). */
export async function settleMicrotasks(page) {
  for (let i = 0; i < 5; i++) await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)))
}
