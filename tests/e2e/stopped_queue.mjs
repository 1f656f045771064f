// A stopped queue at the counter, in the real program under the current X
// display: a saved set-up restores itself and polls a loopback job server
// while the private CUPS queue is stopped (cupsdisable), as a person or CUPS's
// own error policy leaves it. The order must not look printed: it shows in the
// red box and in Recent Jobs as failed (ticket and order shown), the poll line does not say it printed,
// no report reaches the service (which hands the order out again), and the
// log names the unavailable printer once however many polls meet it. Once the
// queue is started (cupsenable), the order prints once, byte for byte, and is
// reported done once; its one entry in Recent Jobs, with its ticket and order,
// turns from failed into printed. Screenshots per step land in tests/artifacts/stopped-queue/.
//
// Usage: node tests/e2e/stopped_queue.mjs --program build/.../mirevale-printer
// Needs what scripts/with-services.sh provides and a display (xvfb-run).
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import {
  KEY,
  Session,
  captures,
  check,
  clearSecretStore,
  expectBytes,
  runSteps,
  say,
  setQueueRunning,
  startJobServer,
  stopGroup,
  testIdTexts,
  testOptions,
  textJob,
  waitFor,
} from './world.mjs'

const options = testOptions({
  program: { type: 'string' },
})

const QUEUE = 'E2E'
const SERVER_PRINTER = 'Counter'
const ORDER = 5301
const TICKET = 'TABLE 7\n2 x Risotto'
const PRINTERS = [{ name: SERVER_PRINTER, share_name: SERVER_PRINTER, printing_choice: 'directPrint' }]
const UNAVAILABLE = `Printer '${QUEUE}' is not available`

class Counter extends Session {
  constructor(work, server) {
    super(work, options.program, path.join(options.artifacts, 'stopped-queue'))
    this.server = server
    this.reportsFile = path.join(work, 'reports.jsonl')
    this.captureDir = process.env.MIREVALE_CAPTURE_DIR
    this.seen = new Set(fs.readdirSync(this.captureDir))
  }

  box() {
    return this.page.getByTestId('failure-box')
  }

  boxText() {
    return this.page.getByTestId('failure-text').evaluate((pre) => pre.textContent)
  }

  texts(testId) {
    return testIdTexts(this.page, testId)
  }

  /** The status reports as the job server wrote them to its --reports file. */
  reportLines() {
    if (!fs.existsSync(this.reportsFile)) return []
    return fs.readFileSync(this.reportsFile, 'utf8').split('\n').filter(Boolean).map((line) => {
      const report = JSON.parse(line)
      return `${report.path} ${report.body?.status}`
    })
  }

  /** Log panel lines ("[time] text") whose text is `text`. */
  async logged(text) {
    return (await this.texts('log-line')).filter((line) => line.replace(/^\[[^\]]*\] /, '') === text)
  }

  async pollLine() {
    return (await this.page.getByTestId('poll-status-message').textContent()).trim()
  }
}

async function restoredAndPolling(c) {
  c.writeConfig({ domainUrl: c.server.base, key: KEY, printerName: 'POS80',
    printerMappings: { [SERVER_PRINTER]: { printerName: QUEUE, isThermal: true } },
    openDrawerAfterPrint: false, drawerPin: false })
  await c.launch()
  await c.page.getByTestId('service-pill-text').filter({ hasText: 'Print Service Active' }).waitFor()
  check(await c.box().count() === 0, 'the error box shows before anything failed')
  await c.shot('01-restored')
}

async function orderForStoppedQueueFails(c) {
  setQueueRunning(QUEUE, false)
  await c.server.control({ jobs: [{ id: ORDER, image_path: TICKET, printer: { name: SERVER_PRINTER } }] })
  // Within a poll: the box names the order and the unavailable printer.
  await c.box().waitFor({ timeout: 10000 })
  const text = await c.boxText()
  check(text.startsWith(`Order ${ORDER}`) && text.endsWith(`\n${UNAVAILABLE}`), 'the box reads ' + JSON.stringify(text))
  check(JSON.stringify(await c.texts('job-mark')) === JSON.stringify(['✗']) &&
    JSON.stringify(await c.texts('job-error')) === JSON.stringify([`Failed: ${UNAVAILABLE}`]),
  'the list shows ' + JSON.stringify(await c.texts('recent-job')))
  // Like every other failure: the order and its ticket.
  check(JSON.stringify(await c.texts('job-order')) === JSON.stringify([`Order ${ORDER}`]) &&
    JSON.stringify(await c.texts('job-content')) === JSON.stringify([TICKET]),
  'the list shows ' + JSON.stringify(await c.texts('recent-job')))
  const line = await c.pollLine()
  check(!line.startsWith('✅ Print completed!'), 'the poll line says it printed: ' + line)
  await c.shot('02-stopped-queue-failed')
}

async function unreportedAndLoggedOnce(c) {
  // Every poll meets the order again; four are waited for by the service's
  // pull count and by the log's validation lines, one per poll of one job.
  const pulls = (await c.server.state()).pulls
  await waitFor('four more polls', async () => (await c.server.state()).pulls >= pulls + 4)
  await waitFor('the log to show four validations of the order',
    async () => (await c.logged('Validating job 1 of 1')).length >= 4)
  const lines = await c.logged(UNAVAILABLE)
  check(lines.length === 1, `the log has "${UNAVAILABLE}" ${lines.length} times`)
  check(await c.box().count() === 1, 'the box went away while the queue is stopped')
  check(!(await c.pollLine()).startsWith('✅ Print completed!'), 'the poll line says it printed')
  check(c.reportLines().length === 0, 'reports reached the service: ' + JSON.stringify(c.reportLines()))
  const state = await c.server.state()
  check(state.reports.length === 0, 'the service got reports: ' + JSON.stringify(state.reports))
  check(state.queue.some((job) => job.id === ORDER), 'the order left the service\'s queue')
  check(captures(c.captureDir, QUEUE, c.seen).length === 0, 'the stopped queue printed')
  await c.shot('03-unreported-logged-once')
}

async function startedQueuePrintsOnce(c) {
  setQueueRunning(QUEUE, true)
  const done = await waitFor('the done report', () => c.reportLines().find((line) => line.endsWith(' done')))
  check(done === `/api/print-jobs/${ORDER} done`, 'reported: ' + done)
  // A later print empties the box; the newest entry is the printed order.
  await c.box().waitFor({ state: 'detached', timeout: 10000 })
  // One order, one entry: the failed one turned into the printed one.
  const entries = async () => JSON.stringify({ marks: await c.texts('job-mark'), orders: await c.texts('job-order'),
    contents: await c.texts('job-content'), errors: await c.texts('job-error') })
  const printedEntry = JSON.stringify({ marks: ['✓'], orders: [`Order ${ORDER}`], contents: [TICKET], errors: [] })
  await waitFor('the one printed entry', async () => (await entries()) === printedEntry, 10000)
  // Polls after it hand out nothing more: no second print, no second report.
  const pulls = (await c.server.state()).pulls
  await waitFor('three more polls', async () => (await c.server.state()).pulls >= pulls + 3)
  const found = captures(c.captureDir, QUEUE, c.seen)
  check(found.length === 1, `${found.length} prints arrived, expected the order once`)
  expectBytes('the order', found[0].bytes, textJob(TICKET))
  check(JSON.stringify(c.reportLines()) === JSON.stringify([`/api/print-jobs/${ORDER} done`]),
    'reports: ' + JSON.stringify(c.reportLines()))
  check((await entries()) === printedEntry, 'the list shows ' + (await entries()))
  await c.shot('04-started-printed-once')
}

async function main() {
  check(options.program && fs.existsSync(options.program), 'pass --program, the built program')
  options.program = path.resolve(options.program)
  check(process.env.CUPS_SERVER && process.env.MIREVALE_CAPTURE_DIR, 'run through scripts/with-services.sh')
  check(process.env.DISPLAY, 'needs an X display: run under xvfb-run')
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mirevale-stopped-queue.'))
  fs.mkdirSync(path.join(work, 'files'))
  const server = await startJobServer(options['job-server'], work, { jobs: [], printers: PRINTERS })
  const c = new Counter(work, server)
  clearSecretStore()
  try {
    say('job server at ' + server.base)
    await runSteps([
      ['a saved set-up restores itself and polls', () => restoredAndPolling(c)],
      ['an order for a stopped queue fails and shows in the box', () => orderForStoppedQueueFails(c)],
      ['it stays unreported and is logged once over several polls', () => unreportedAndLoggedOnce(c)],
      ['the queue started, the order prints once and is reported once', () => startedQueuePrintsOnce(c)],
    ])
  } finally {
    setQueueRunning(QUEUE, true)
    await c.quit()
    await stopGroup(server.child)
    clearSecretStore()
    c.keepLog()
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
