// A new user's journey through the real program under the current X display:
// the page is driven inside the program through its web engine's debugger on
// loopback (clicks and typing, as a person does), and every step is checked
// at the window and at the other end: the loopback job server's records, the
// private CUPS queue's captured bytes, the configuration file, the Secret
// Service and the autostart folder. A screenshot per step lands in
// tests/artifacts/journey/.
//
// Usage: node tests/e2e/journey.mjs --program build/.../mirevale-printer
// Needs what scripts/with-services.sh provides and a display (xvfb-run).
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { pathToFileURL } from 'node:url'
import {
  KEY,
  Session,
  captureScreen,
  check,
  captures,
  clearSecretStore,
  drawerPulse,
  encodePng,
  expectBytes,
  fixturePixels,
  imageJob,
  pressReturnOnDialog,
  runSteps,
  say,
  secretStoreKey,
  startJobServer,
  stopGroup,
  testOptions,
  textJob,
  waitFor,
} from './world.mjs'

const options = testOptions({
  program: { type: 'string' },
})

const QUEUE = 'E2E'
const GONE_QUEUE = 'E2EJourneyGone'
const SERVER_PRINTER = 'Counter'
const KITCHEN = 'Main kitchen'
const BAR_PRINTER = 'Bar printer'
const BAR_KITCHEN = 'Drinks'
const TICKET_TEXT = 'TABLE 7 \u2014 KITCHEN\n2 x Soup of the day\n1 x Cr\u00e8me br\u00fbl\u00e9e\nNo nuts!'
const IMAGE_NAME = 'e2e-logo.png'
// The page's poll timer (src/composables/usePrintService.ts).
const POLL_INTERVAL_MS = 3000

const PRINTERS = [
  { name: SERVER_PRINTER, share_name: SERVER_PRINTER, printing_choice: 'directPrint', kot_details: [{ name: KITCHEN }] },
  { name: BAR_PRINTER, share_name: BAR_PRINTER, printing_choice: 'directPrint', kot_details: [{ name: BAR_KITCHEN }] },
]
const JOBS = [
  { id: 4101, image_path: TICKET_TEXT, printer: { name: SERVER_PRINTER } },
  { id: 'img-4102', image_path: '{base}/files/' + IMAGE_NAME, printer: { name: SERVER_PRINTER } },
]

class Journey extends Session {
  constructor(work) {
    super(work, options.program, path.join(options.artifacts, 'journey'))
    this.captureDir = process.env.MIREVALE_CAPTURE_DIR
    this.seen = new Set(fs.readdirSync(this.captureDir))
    this.configFile = path.join(this.configHome, 'mirevale-printer', 'config.json')
    this.autostartFolder = path.join(this.configHome, 'autostart')
  }

  /**
   * Waits for the page's dialog, checks its kind and text, keeps a screenshot
   * of the screen with it and presses OK (Return) on it, as the operator would.
   */
  async answerDialog(what, type, message, shotName) {
    const found = await waitFor(what, () => this.dialogs.shift())
    check(found.type === type && (typeof message === 'string' ? found.message === message : message.test(found.message)),
      `${what}: a ${found.type} saying ${JSON.stringify(found.message)}`)
    captureScreen(path.join(this.shots, `${shotName}.png`))
    await pressReturnOnDialog(type === 'confirm' ? 'Confirm' : 'Alert')
    say(`${type} answered: ${JSON.stringify(found.message)}`)
  }

  /**
   * Clicks a button whose press opens dialogs, one after the other. The click
   * does not end while a dialog is open, so it is awaited only once every
   * dialog (given as answerDialog's arguments) is answered.
   */
  async pressForDialogs(button, ...dialogs) {
    const pressing = button.click()
    for (const dialog of dialogs) await this.answerDialog(...dialog)
    await pressing
  }

  /**
   * The new captures that a marker job printed behind everything submitted
   * so far finds before it: the queue prints its jobs in order, so nothing
   * submitted earlier can still arrive.
   */
  async settledCaptures(what) {
    const marker = Buffer.from(`journey marker ${process.pid} ${Date.now()}\n`)
    execFileSync('lp', ['-d', QUEUE, '-o', 'raw'], { input: marker, stdio: ['pipe', 'ignore', 'pipe'] })
    const found = []
    await waitFor(`${what} (the marker job behind it)`, () => {
      found.push(...this.newCaptures())
      return found.some((c) => c.bytes.equals(marker))
    })
    return found.slice(0, found.findIndex((c) => c.bytes.equals(marker))).map((c) => c.bytes)
  }

  /**
   * How many polls the page starts within two of its poll intervals, counted
   * where every command leaves the page (its web channel transport) and timed
   * by the page's own timers: a poll timer still running ticks before the
   * count ends.
   */
  async pollsStartedWithinTwoIntervals() {
    return this.page.evaluate(async (wait) => {
      const transport = window.qt.webChannelTransport
      const own = Object.getOwnPropertyDescriptor(transport, 'send')
      const send = transport.send
      let polls = 0
      transport.send = function (message) {
        if (String(message).includes('"poll_print_jobs"')) polls++
        return send.apply(this, arguments)
      }
      await new Promise((resolve) => setTimeout(resolve, wait))
      if (own) Object.defineProperty(transport, 'send', own)
      else delete transport.send
      return polls
    }, 2 * POLL_INTERVAL_MS)
  }

  newCaptures() {
    const found = captures(this.captureDir, QUEUE, this.seen)
    for (const c of found) this.seen.add(c.name)
    return found
  }

  async capturesArriving(what, count) {
    const found = []
    await waitFor(what, () => {
      found.push(...this.newCaptures())
      return found.length >= count
    })
    check(found.length === count, `${what}: ${found.length} prints, expected ${count}`)
    return found.map((c) => c.bytes)
  }

  savedConfig() {
    return JSON.parse(fs.readFileSync(this.configFile, 'utf8'))
  }

  text(testId) {
    return this.page.getByTestId(testId)
  }

  row(kitchen) {
    return this.page.getByRole('row').filter({ hasText: kitchen })
  }
}

async function firstStart(j) {
  await j.launch()
  await waitFor('the empty form', async () =>
    (await j.page.getByLabel('Domain URL').inputValue()) === '' && (await j.page.getByLabel('API Key').inputValue()) === '')
  await j.page.getByText('Click "Refresh Printers" to fetch and configure printer mappings').waitFor()
  check((await j.text('service-pill-text').textContent()) === 'Disconnected', 'a first start shows a running service')
  check(!fs.existsSync(j.configFile) || !(j.savedConfig().domainUrl ?? ''), 'a first start wrote a domain')
  check(secretStoreKey() === null, 'a first start found a key in the Secret Service')
  await j.shot('01-first-start')
}

// The page never needs a file, so a script inside it gets none of the disk,
// by any of the ways a page reads a file: address.
async function filesOutOfReach(j) {
  const secret = path.join(j.home, 'venue-secret.txt')
  const picture = path.join(j.home, 'venue-secret.png')
  fs.writeFileSync(secret, 'not for the page')
  fs.writeFileSync(picture, encodePng(fixturePixels()))
  const outcome = await j.page.evaluate(async ([text, image]) => {
    const fetched = await fetch(text).then((r) => r.text()).then((body) => 'read: ' + body, () => 'refused')
    const requested = await new Promise((resolve) => {
      const request = new XMLHttpRequest()
      request.open('GET', text)
      request.onload = () => resolve('read: ' + request.responseText)
      request.onerror = () => resolve('refused')
      request.send()
    })
    const shown = await new Promise((resolve) => {
      const img = new Image()
      img.onload = () => resolve('read: ' + img.naturalWidth + ' px')
      img.onerror = () => resolve('refused')
      img.src = image
    })
    return { fetched, requested, shown }
  }, [pathToFileURL(secret).href, pathToFileURL(picture).href])
  check(JSON.stringify(outcome) === JSON.stringify({ fetched: 'refused', requested: 'refused', shown: 'refused' }),
    'the page reached files on disk: ' + JSON.stringify(outcome))
}

async function connect(j, server) {
  await j.page.getByLabel('Domain URL').pressSequentially(server.base)
  await j.page.getByLabel('API Key').pressSequentially(KEY)
  await j.page.getByRole('button', { name: 'Test Connection' }).click()
  await j.page.getByText('✅ Connection established successfully!').waitFor()
  const requests = (await server.state()).requests.filter((r) => r.path === '/api/test-connection')
  const asked = requests.find((r) => r.method === 'GET')
  check(asked && asked.key === KEY && asked.origin === 'app://localhost',
    'the connection test did not reach the server with the key: ' + JSON.stringify(requests))
  check(requests.some((r) => r.method === 'OPTIONS'), 'no preflight for the key header reached the server')
  // The printer list follows by itself.
  await j.page.getByText('Printer Mappings (2 found)').waitFor()
  check((await server.state()).requests.some((r) => r.path === '/api/printer-details' && r.key === KEY),
    'the printer list was not fetched with the key')
  await j.row(KITCHEN).getByText(SERVER_PRINTER, { exact: true }).waitFor()
  await j.shot('02-connected')

  await server.control({ cors: false })
  const before = (await server.state()).requests.length
  await j.page.getByRole('button', { name: 'Test Connection' }).click()
  await j.page.getByText('❌ Connection failed: Failed to fetch').waitFor()
  const refused = (await server.state()).requests.slice(before).map((r) => `${r.method} ${r.path}`)
  check(JSON.stringify(refused) === JSON.stringify(['OPTIONS /api/test-connection']),
    'without CORS answers the server saw: ' + refused.join(', '))
  await server.control({ cors: true })
  await j.shot('02-connection-refused-by-cors')
}

async function mapKitchens(j, server) {
  execFileSync('lpadmin', ['-p', GONE_QUEUE, '-E', '-v', `capture:/${GONE_QUEUE}`])
  await j.page.getByRole('button', { name: 'Refresh Printers' }).click()
  await j.row(BAR_KITCHEN).getByRole('combobox').locator(`option[value="${GONE_QUEUE}"]`).waitFor({ state: 'attached' })
  await j.row(KITCHEN).getByRole('combobox').selectOption(QUEUE)
  await j.row(BAR_KITCHEN).getByRole('combobox').selectOption(GONE_QUEUE)
  const saved = await waitFor('the mapping in the configuration file', () => {
    const config = j.savedConfig()
    return config.printerMappings?.[SERVER_PRINTER]?.printerName === QUEUE &&
      config.printerMappings?.[BAR_PRINTER]?.printerName === GONE_QUEUE ? config : null
  })
  check(saved.domainUrl === server.base, 'the configuration file holds the domain ' + saved.domainUrl)
  check(!fs.readFileSync(j.configFile, 'utf8').includes(KEY), 'the key was written into the configuration file')
  check(secretStoreKey() === KEY, 'the key is not in the Secret Service')
  await j.shot('03-kitchens-mapped')
}

async function testPrints(j) {
  const before = new Date()
  await j.pressForDialogs(j.row(KITCHEN).getByRole('button', { name: 'Test Print' }), ['the test print result', 'alert',
    `Test Print Successful: Kitchen: ${KITCHEN}\nPrinter: ${QUEUE}`, '04-test-print-alert'])
  const [ticket] = await j.capturesArriving('the test ticket', 1)
  const stamp = ticket.subarray(8 + '=== TEST PRINT ===\nPOS80 Thermal Printer\n'.length).toString('latin1').slice(0, 19)
  const when = Date.parse(stamp.replace(' ', 'T') + 'Z')
  check(when >= Math.floor(before / 1000) * 1000 && when <= Date.now(), `the test ticket's time ${stamp} is not now`)
  expectBytes('the test ticket', ticket, textJob(`=== TEST PRINT ===\nPOS80 Thermal Printer\n${stamp}\n==================`))
  await j.shot('04-test-print')

  execFileSync('lpadmin', ['-x', GONE_QUEUE])
  await j.pressForDialogs(j.row(BAR_KITCHEN).getByRole('button', { name: 'Test Print' }), ['the failed test print',
    'alert', new RegExp(`^Test Print Failed: Printer: ${GONE_QUEUE}\nError: .+`), '04-test-print-failed-alert'])
  check((await j.settledCaptures('the failed test print')).length === 0, 'the failed test print reached the capture queue')
}

async function drawerWhileStopped(j) {
  await j.page.getByText('Cash drawer will not open automatically after printing').waitFor()
  // The switch is a visually hidden checkbox under a styled track: a person clicks the track.
  await j.text('drawer-switch').locator('xpath=..').click()
  await j.page.getByLabel('Pin 1').check()
  await j.page.getByText('Cash drawer will automatically open after each successful print using Pin 1').waitFor()
  await j.pressForDialogs(j.row(KITCHEN).getByRole('button', { name: 'Test Drawer' }), ['the drawer refusal', 'alert',
    'Service Required: Service must be running to test drawer', '05-drawer-needs-service'])
  check((await j.settledCaptures('the refused drawer test')).length === 0,
    'a drawer pulse was sent while the service was stopped')
}

async function startPrinting(j, server) {
  await server.control({ jobs: JOBS })
  const { width, height, rows } = fixturePixels()
  await j.page.getByRole('button', { name: 'Save & Start Printing' }).click()
  await j.text('service-pill-text').filter({ hasText: 'Print Service Active' }).waitFor()
  // Each printed job is followed by the drawer pulse on pin 1.
  const [text, pulse1, image, pulse2] = await j.capturesArriving('the two jobs and their drawer pulses', 4)
  expectBytes('the text ticket', text, textJob(TICKET_TEXT))
  expectBytes('the image job', image, imageJob({ width, height, rows }))
  expectBytes('the drawer pulse after the text ticket', pulse1, drawerPulse(true))
  expectBytes('the drawer pulse after the image', pulse2, drawerPulse(true))
  const state = await waitFor('both reports', async () => {
    const s = await server.state()
    return s.reports.length >= 2 ? s : null
  })
  const reports = state.reports.map((r) => `${r.method} ${r.path} ${r.key === KEY} ${r.body?.status} ${r.body?.printer}`)
  check(JSON.stringify(reports.sort()) === JSON.stringify([
    `PATCH /api/print-jobs/4101 true done ${QUEUE}`, `PATCH /api/print-jobs/img-4102 true done ${QUEUE}`]),
    'reports: ' + JSON.stringify(reports))
  await waitFor('both jobs in the recent jobs', async () => (await j.text('recent-job').count()) === 2)
  await j.page.getByText('Recent Print Jobs').first().waitFor()
  const saved = j.savedConfig()
  check(saved.openDrawerAfterPrint === true && saved.drawerPin === true, 'the drawer choice was not saved')
  await j.shot('06-printing')
}

async function drawerWhileRunning(j) {
  await j.pressForDialogs(j.row(KITCHEN).getByRole('button', { name: 'Test Drawer' }),
    ['the drawer pin question', 'confirm', `Test Cash Drawer on ${QUEUE}\n\nClick OK for Pin 1\nClick Cancel for Pin 2`,
      '05-drawer-pin-question'],
    ['the drawer result', 'alert', `Cash Drawer Opened: Printer: ${QUEUE}\nPin: 1`, '05-drawer-opened-alert'])
  const [pulse] = await j.capturesArriving('the drawer pulse', 1)
  expectBytes('the test drawer pulse', pulse, drawerPulse(true))
  await j.shot('05-drawer-opened')
}

async function logPanel(j, server) {
  await j.page.getByText(`Polling print jobs from: ${server.base}/api/print-jobs/pull-multiple`).first().waitFor()
  await j.page.getByRole('button', { name: /Full Screen/i }).click()
  const exit = j.page.getByTitle('Exit Full Screen Logs')
  await exit.waitFor()
  await j.shot('07-logs-full-screen')
  await exit.click()
  await exit.waitFor({ state: 'hidden' })
  await j.shot('07-logs')
}

async function stopPrinting(j, server) {
  // The count sees the polls of a running service, so that its zero below means something.
  check((await j.pollsStartedWithinTwoIntervals()) > 0, 'no poll was seen while the service ran')
  await j.page.getByRole('button', { name: 'Stop Service' }).click()
  await j.page.getByText('⏹️ Print service stopped').waitFor()
  await j.text('service-pill-text').filter({ hasText: 'Disconnected' }).waitFor()
  const polls = await j.pollsStartedWithinTwoIntervals()
  check(polls === 0, `the page started ${polls} polls after the service was stopped`)
  // Nothing printed twice while the service ran (a poll already under way
  // when it stopped printed before the marker, if at all).
  const again = await j.settledCaptures('anything printed again')
  check(again.length === 0, `${again.length} jobs printed again`)
  check((await server.state()).reports.length === 2, 'a job was reported again')
  await j.shot('06-stopped')
}

async function launchAtLogin(j) {
  const entry = () => fs.existsSync(j.autostartFolder) &&
    fs.readdirSync(j.autostartFolder).some((name) => name.endsWith('.desktop'))
  const button = j.text('autostart-button')
  await waitFor('the autostart state', async () => /able Autostart$/.test(await button.textContent()))
  for (let i = 0; i < 2; i++) {
    const enabling = (await button.textContent()).includes('Enable Autostart')
    await button.click()
    await button.filter({ hasText: enabling ? 'Disable Autostart' : 'Enable Autostart' }).waitFor()
    await j.page.getByText(`Autostart: ${enabling ? 'Enabled' : 'Disabled'}`).waitFor()
    check(entry() === enabling, `the autostart entry is ${entry() ? 'there' : 'missing'} after ${enabling ? 'enabling' : 'disabling'}`)
    await j.shot(`08-autostart-${enabling ? 'on' : 'off'}`)
  }
}

// The page asks the update origin built into the program (the build's
// DEFAULT_UPDATE_BASE_URL). The default placeholder cannot be reached from
// here, so the dialog must say that the check failed and offer a retry. A
// reachable update store is the business of tests/e2e/updates.mjs.
async function checkUpdates(j) {
  await j.page.getByRole('button', { name: 'Check Updates' }).click()
  const dialog = j.page.getByRole('heading', { name: 'Check for Updates' })
  await dialog.waitFor()
  await j.text('update-error-text').filter({ hasText: 'Failed to check for updates' }).waitFor({ timeout: 60000 })
  await j.page.getByRole('button', { name: 'Try Again' }).waitFor()
  await j.shot('09-update-check')
  await j.page.getByRole('button', { name: 'close' }).click()
  await dialog.waitFor({ state: 'hidden' })
  check(fs.readdirSync(j.downloads).length === 0, 'something landed in the downloads folder')
}

async function restart(j, server) {
  await j.quit()
  const pullsBefore = (await server.state()).pulls
  await server.control({ add_jobs: [{ id: 4103, image_path: 'After restart', printer: { name: SERVER_PRINTER } }] })
  await j.launch()
  await j.page.getByText('Connected & Polling').waitFor()
  await j.page.getByText(`URL: ${server.base}`).waitFor()
  await j.text('service-pill-text').filter({ hasText: 'Print Service Active' }).waitFor()
  await j.page.getByText('Printer Mappings (2 found)').waitFor()
  check((await j.row(KITCHEN).getByRole('combobox').inputValue()) === QUEUE, 'the kitchen mapping was not restored')
  check((await j.page.getByLabel('Pin 1').isChecked()), 'the drawer pin was not restored')
  const [ticket, pulse] = await j.capturesArriving('the job after the restart', 2)
  expectBytes('the job after the restart', ticket, textJob('After restart'))
  expectBytes('its drawer pulse', pulse, drawerPulse(true))
  check((await server.state()).pulls > pullsBefore, 'the restarted program did not poll')
  await j.shot('10-restarted')
}

async function main() {
  check(options.program && fs.existsSync(options.program), 'pass --program, the built program')
  options.program = path.resolve(options.program)
  check(process.env.CUPS_SERVER && process.env.MIREVALE_CAPTURE_DIR, 'run through scripts/with-services.sh')
  check(process.env.DISPLAY, 'needs an X display: run under xvfb-run')
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mirevale-journey.'))
  fs.mkdirSync(path.join(work, 'files'))
  fs.writeFileSync(path.join(work, 'files', IMAGE_NAME), encodePng(fixturePixels()))
  const server = await startJobServer(options['job-server'], work, { jobs: [], printers: PRINTERS })
  const j = new Journey(work)
  clearSecretStore()
  try {
    say('job server at ' + server.base)
    await runSteps([
      ['first start with no configuration', () => firstStart(j)],
      ['files on disk are out of the page\'s reach', () => filesOutOfReach(j)],
      ['connection test and printer list', () => connect(j, server)],
      ['kitchens mapped and saved', () => mapKitchens(j, server)],
      ['test prints', () => testPrints(j)],
      ['drawer needs the service', () => drawerWhileStopped(j)],
      ['save and start printing', () => startPrinting(j, server)],
      ['test drawer while printing', () => drawerWhileRunning(j)],
      ['log panel', () => logPanel(j, server)],
      ['stop the service', () => stopPrinting(j, server)],
      ['launch at login', () => launchAtLogin(j)],
      ['update check', () => checkUpdates(j)],
      ['restart restores everything', () => restart(j, server)],
    ])
  } finally {
    await j.quit()
    await stopGroup(server.child)
    try {
      execFileSync('lpadmin', ['-x', GONE_QUEUE], { stdio: 'ignore' })
    } catch {
      // removed by the journey already
    }
    j.keepLog()
    fs.rmSync(work, { recursive: true, force: true })
  }
}

main().then(
  () => say('passed'),
  (error) => {
    say('FAILED: ' + (error?.stack ?? String(error)))
    process.exitCode = 1
  },
)
