// Failures at the counter, in the real program under the current X display:
// a saved set-up restores itself and polls a loopback job server whose order
// fails on its own (its picture is missing at the service), while the private
// CUPS queue stays ready. The red box must show the failure's reason within
// one poll, keep it until it is closed or a later job prints, and "Get Help"
// must say what this platform offers. An order for a kitchen that no printer
// is mapped to comes back at every poll: it must show in the box and the list
// within one poll, "Get Help"'s report must outlast polls, and once closed the
// box must stay closed until something new fails. Then the window is narrowed
// to 640 px: the mapping table must scroll sideways without cutting a name,
// and the full-screen log's close button must cover no text.
// Screenshots per step land in tests/artifacts/failures/.
//
// Usage: node tests/e2e/failures.mjs --program build/.../mirevale-printer
// Needs what scripts/with-services.sh provides and a display (xvfb-run).
import { execFileSync } from 'node:child_process'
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
  startJobServer,
  stopGroup,
  testOptions,
  textJob,
  waitFor,
  windowState,
  windowTree,
} from './world.mjs'

const options = testOptions({
  program: { type: 'string' },
})

const QUEUE = 'E2E'
const SERVER_PRINTER = 'Counter'
const KITCHEN = 'Front counter and pastry corner'
const TITLE = 'Mirevale Printer'
const MISSING_PICTURE = 'table-12-receipt.png'
const GOOD_TICKET = 'TABLE 12\n1 x Espresso'
// A kitchen the service knows but the counter has no printer for: the order
// names the service's printer, the mapping table its kitchen.
const UNMAPPED_PRINTER = 'Garden'
const UNMAPPED_KITCHEN = 'Garden bar'
const PRINTERS = [
  { name: SERVER_PRINTER, share_name: SERVER_PRINTER, printing_choice: 'directPrint', kot_details: [{ name: KITCHEN }] },
  { name: UNMAPPED_PRINTER, share_name: UNMAPPED_PRINTER, printing_choice: 'directPrint',
    kot_details: [{ name: UNMAPPED_KITCHEN }] },
]
const unmappedJob = (id) => ({ id, image_path: `Garden table ${id}\n1 x Lemonade`, printer: { name: UNMAPPED_PRINTER } })
const failingJob = (id) => ({ id, image_path: `{base}/files/${MISSING_PICTURE}`, printer: { name: SERVER_PRINTER } })

class Counter extends Session {
  constructor(work, server) {
    super(work, options.program, path.join(options.artifacts, 'failures'))
    this.server = server
    this.captureDir = process.env.MIREVALE_CAPTURE_DIR
    this.seen = new Set(fs.readdirSync(this.captureDir))
  }

  box() {
    return this.page.getByTestId('failure-box')
  }

  async boxText() {
    return this.page.getByTestId('failure-text').evaluate((pre) => pre.textContent)
  }

  async reports() {
    return (await this.server.state()).reports
  }

  async pulls() {
    return (await this.server.state()).pulls
  }

  /** Waits until the page has handled `count` more polls: the job server's pull count, then the poll line's time. */
  async polls(count) {
    const target = (await this.pulls()) + count
    await waitFor(`${count} more polls`, async () => (await this.pulls()) >= target + 1)
  }

  async texts(testId) {
    return this.page.getByTestId(testId).evaluateAll((elements) => elements.map((e) => e.textContent.trim()))
  }
}

async function restoredAndPolling(c) {
  c.writeConfig({ domainUrl: c.server.base, key: KEY, printerName: 'POS80',
    printerMappings: { [SERVER_PRINTER]: { printerName: QUEUE, isThermal: true } },
    openDrawerAfterPrint: false, drawerPin: false })
  await c.launch()
  await c.page.getByTestId('service-pill-text').filter({ hasText: 'Print Service Active' }).waitFor()
  await c.page.getByText('Printer Mappings (2 found)').waitFor()
  const kitchens = JSON.stringify(await c.texts('row-kitchen'))
  check(kitchens === JSON.stringify([KITCHEN, UNMAPPED_KITCHEN]), 'the table names the kitchens ' + kitchens)
  check(await c.box().count() === 0, 'the error box shows before anything failed')
  await c.shot('01-restored')
}

async function failedOrderShowsItsReason(c) {
  const pullsBefore = (await c.server.state()).pulls
  await c.server.control({ jobs: [failingJob(5101)] })
  const report = await waitFor('the failed report', async () => (await c.reports()).find((r) => r.body?.status === 'failed'))
  check(report.path === '/api/print-jobs/5101' && typeof report.body.error === 'string' && report.body.error !== '',
    'the failed order was reported as ' + JSON.stringify(report))
  // Within the poll that failed it: the box holds the reason the service was given.
  await c.box().waitFor({ timeout: 10000 })
  const text = await c.boxText()
  check(text === `Order 5101 · Printer: ${QUEUE}\n${report.body.error}`, 'the box reads ' + JSON.stringify(text))
  check(report.body.error.includes('404'), 'the reason does not name the missing picture: ' + report.body.error)
  // The order is listed, marked as failed, with its reason.
  check(JSON.stringify(await c.texts('job-error')) === JSON.stringify([`Failed: ${report.body.error}`]) &&
    JSON.stringify(await c.texts('job-mark')) === JSON.stringify(['✗']) &&
    JSON.stringify(await c.texts('job-order')) === JSON.stringify(['Order 5101']),
  'the list shows ' + JSON.stringify(await c.texts('recent-job')))
  check(/^✅ Polling active - Last check: /.test(await c.page.getByTestId('poll-status-message').textContent()),
    'the poll line does not read "Polling active"')
  check((await c.server.state()).pulls > pullsBefore, 'no poll ran')
  await c.shot('02-failed-order')
}

async function getHelp(c) {
  await c.page.getByRole('button', { name: 'Get Help' }).click()
  await waitFor('the troubleshooting answer',
    async () => (await c.boxText()) === '❌ Troubleshooting not implemented for this platform')
  await c.shot('03-get-help')
  await c.page.getByTestId('failure-close').click()
  await c.box().waitFor({ state: 'detached' })
  await c.shot('04-closed')
}

async function laterPrintEmptiesIt(c) {
  await c.server.control({ add_jobs: [failingJob(5102)] })
  await c.box().waitFor({ timeout: 10000 })
  check((await c.boxText()).startsWith(`Order 5102 · Printer: ${QUEUE}\n`), 'the second failure did not open the box')
  // Stays through polls with nothing to do: two more pulls of an empty queue.
  const pulls = (await c.server.state()).pulls
  await waitFor('two more polls', async () => (await c.server.state()).pulls >= pulls + 2)
  check(await c.box().isVisible(), 'the box went away by itself')
  await c.server.control({ add_jobs: [{ id: 5103, image_path: GOOD_TICKET, printer: { name: SERVER_PRINTER } }] })
  await c.box().waitFor({ state: 'detached', timeout: 10000 })
  // The good ticket is the first thing the queue got: the failed orders printed nothing.
  const found = await waitFor('the good ticket', () => {
    const list = captures(c.captureDir, QUEUE, c.seen)
    return list.length ? list : null
  })
  check(found.length === 1, `${found.length} prints arrived, expected the good ticket alone`)
  expectBytes('the good ticket', found[0].bytes, textJob(GOOD_TICKET))
  const statuses = (await c.reports()).map((r) => `${r.path} ${r.body?.status}`)
  check(JSON.stringify(statuses) === JSON.stringify(['/api/print-jobs/5101 failed', '/api/print-jobs/5102 failed',
    '/api/print-jobs/5103 done']), 'reports: ' + JSON.stringify(statuses))
  // The two failed orders read apart in the list: each entry names its order,
  // the printed one too.
  await waitFor('the printed ticket in the list', async () => (await c.texts('job-mark')).length === 3)
  const orders = await c.page.getByTestId('recent-job').evaluateAll((entries) =>
    entries.map((e) => [e.dataset.failed, e.querySelector('[data-testid="job-order"]')?.textContent.trim() ?? '']))
  check(JSON.stringify(orders) === JSON.stringify([['false', 'Order 5103'], ['true', 'Order 5102'], ['true', 'Order 5101']]),
    'the list names the orders ' + JSON.stringify(orders))
  await c.shot('05-printed-after-failures')
}

async function unmappedKitchenShows(c) {
  await c.server.control({ add_jobs: [unmappedJob(5201)] })
  const pulled = await c.pulls()
  // Within one poll: the box names the order, the kitchen and the reason; the list has the ticket.
  const expected = `Order 5201 · Printer: ${UNMAPPED_KITCHEN}\nEmpty mapping for API printer: ${UNMAPPED_PRINTER}`
  await waitFor('the unmapped order in the box', async () => (await c.box().count()) === 1 && (await c.boxText()) === expected,
    10000)
  check((await c.pulls()) <= pulled + 2, 'the box opened only after ' + ((await c.pulls()) - pulled) + ' polls')
  check((await c.texts('job-content'))[0] === `Garden table 5201\n1 x Lemonade` &&
    (await c.texts('job-printer'))[0] === UNMAPPED_KITCHEN &&
    (await c.texts('job-order'))[0] === 'Order 5201' &&
    (await c.texts('job-error'))[0] === `Failed: Empty mapping for API printer: ${UNMAPPED_PRINTER}`,
  'the list shows ' + JSON.stringify(await c.texts('recent-job')))
  await c.shot('06-unmapped-kitchen')
}

async function helpOutlastsPolls(c) {
  await c.page.getByRole('button', { name: 'Get Help' }).click()
  const report = '❌ Troubleshooting not implemented for this platform'
  await waitFor('the troubleshooting answer', async () => (await c.boxText()) === report)
  await c.polls(3)
  check((await c.boxText()) === report, 'the report was replaced by: ' + (await c.boxText()))
  await c.shot('07-help-after-polls')
}

async function closedStaysClosed(c) {
  const listed = await c.texts('recent-job')
  // Log lines read "[time] text".
  const logged = async (text) => (await c.texts('log-line')).filter((line) => line.replace(/^\[[^\]]*\] /, '') === text)
  // The log slides (it keeps its last lines): count from the last line shown at the close.
  const lastBefore = (await c.texts('log-line')).at(-1)
  const validating = async () => {
    const lines = await c.texts('log-line')
    return lines.slice(lines.lastIndexOf(lastBefore) + 1).filter((line) => / Validating job 1 of 1$/.test(line)).length
  }
  await c.page.getByTestId('failure-close').click()
  await c.box().waitFor({ state: 'detached' })
  // The order comes back at each of five polls (it is not reported), and the box stays closed.
  await c.polls(5)
  check(await c.box().count() === 0, 'the closed box opened again for the same failure')
  check(JSON.stringify(await c.texts('recent-job')) === JSON.stringify(listed), 'the order was listed again')
  check(!(await c.reports()).some((r) => r.path === '/api/print-jobs/5201'), 'the unmapped order was reported')
  const state = await c.server.state()
  check(state.queue.some((job) => job.id === 5201), 'the order left the queue')
  // Its log line came once, although every poll validated it again.
  await waitFor('the log to show the five validations', async () => (await validating()) >= 5)
  const mapping = await logged(`Empty mapping for API printer: ${UNMAPPED_PRINTER}`)
  check(mapping.length === 1, `the log has the mapping line ${mapping.length} times`)
  await c.shot('08-closed-stays-closed')
  // Something new fails: the box opens again, with only the new order.
  await c.server.control({ add_jobs: [unmappedJob(5202)] })
  const expected = `Order 5202 · Printer: ${UNMAPPED_KITCHEN}\nEmpty mapping for API printer: ${UNMAPPED_PRINTER}`
  await waitFor('the new failure in the box', async () => (await c.box().count()) === 1 && (await c.boxText()) === expected,
    10000)
  await c.shot('09-new-failure-reopens')
  await c.server.control({ jobs: [] })
}

async function narrowWindow(c) {
  const programWindow = windowTree().find((w) => w.name === TITLE && w.ancestors.length === 0 && w.classes[0] === 'mirevale-printer')
  check(programWindow, 'the program has no top-level X window named ' + TITLE)
  execFileSync('xdotool', ['windowsize', programWindow.id, '640', '900'])
  await waitFor('the page at 640 px', async () => (await c.page.evaluate(() => window.innerWidth)) === 640)
  check(windowState(programWindow.id).width === 640, 'the window is not 640 px wide')
  const layout = await c.page.evaluate(() => {
    const table = document.querySelector('[data-testid="mapping-table"]')
    const scroller = table.querySelector('table').parentElement
    const cells = [...table.querySelectorAll('[data-testid="row-kitchen"], [data-testid="row-alias"]')].map((cell) => {
      const range = document.createRange()
      range.selectNodeContents(cell)
      return { text: cell.textContent.trim(), lines: range.getClientRects().length, cut: cell.scrollWidth > cell.clientWidth }
    })
    const select = table.querySelector('[data-testid="row-select"]')
    const free = select.cloneNode(true)
    free.style.cssText = 'position:absolute;left:0;top:0;width:auto;min-width:0;max-width:none'
    select.after(free)
    const needed = free.getBoundingClientRect().width
    free.remove()
    return { cells, select: { width: select.getBoundingClientRect().width, needed },
      scrolls: scroller.scrollWidth > scroller.clientWidth,
      pageScrolls: document.documentElement.scrollWidth > document.documentElement.clientWidth }
  })
  check(JSON.stringify(layout.cells) === JSON.stringify([{ text: KITCHEN, lines: 1, cut: false },
    { text: SERVER_PRINTER, lines: 1, cut: false }, { text: UNMAPPED_KITCHEN, lines: 1, cut: false },
    { text: UNMAPPED_PRINTER, lines: 1, cut: false }]), 'names at 640 px: ' + JSON.stringify(layout.cells))
  check(layout.select.width >= layout.select.needed, 'the drop-down cuts its printer: ' + JSON.stringify(layout.select))
  check(layout.scrolls && !layout.pageScrolls, 'the table does not scroll on its own: ' + JSON.stringify(layout))
  await c.shot('10-narrow-window')
}

async function fullScreenLogAtNarrowWidth(c) {
  await c.page.getByTestId('logs-fullscreen').click()
  const close = c.page.getByTestId('logs-exit-fullscreen')
  await close.waitFor()
  // Scrolled to the newest line (as every refresh leaves it) and to the oldest:
  // no line's text, where the log area shows it, lies under the button.
  const overlapAt = (where) => c.page.evaluate((top) => {
    const area = document.querySelector('[data-testid="log-area"]')
    if (top) area.scrollTop = 0
    const shown = area.getBoundingClientRect()
    const button = document.querySelector('[data-testid="logs-exit-fullscreen"]').getBoundingClientRect()
    const covered = []
    for (const line of document.querySelectorAll('[data-testid="log-line"]')) {
      const range = document.createRange()
      range.selectNodeContents(line)
      for (const r of range.getClientRects()) {
        const visible = { top: Math.max(r.top, shown.top), bottom: Math.min(r.bottom, shown.bottom) }
        if (visible.bottom <= visible.top) continue
        if (r.right > button.left && r.left < button.right && visible.bottom > button.top && visible.top < button.bottom) {
          covered.push(line.textContent.trim())
        }
      }
    }
    return { covered, lines: document.querySelectorAll('[data-testid="log-line"]').length, width: innerWidth,
      scrolls: area.scrollHeight > area.clientHeight }
  }, where === 'oldest')
  const overlap = await overlapAt('newest')
  check(overlap.scrolls, 'the full-screen log does not scroll, so only one position was tried')
  await c.shot('11-full-screen-log')
  const oldest = await overlapAt('oldest')
  check(oldest.covered.length === 0, 'scrolled to the oldest line, the close button covers: ' + JSON.stringify(oldest.covered))
  check(overlap.width === 640 && overlap.lines > 0, 'the full-screen log at ' + JSON.stringify(overlap))
  check(overlap.covered.length === 0, 'the close button covers: ' + JSON.stringify(overlap.covered))
  await c.shot('12-full-screen-log-oldest')
  await close.click()
  await close.waitFor({ state: 'detached' })
}

async function main() {
  check(options.program && fs.existsSync(options.program), 'pass --program, the built program')
  options.program = path.resolve(options.program)
  check(process.env.CUPS_SERVER && process.env.MIREVALE_CAPTURE_DIR, 'run through scripts/with-services.sh')
  check(process.env.DISPLAY, 'needs an X display: run under xvfb-run')
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mirevale-failures.'))
  fs.mkdirSync(path.join(work, 'files'))
  const server = await startJobServer(options['job-server'], work, { jobs: [], printers: PRINTERS })
  const c = new Counter(work, server)
  clearSecretStore()
  try {
    say('job server at ' + server.base)
    await runSteps([
      ['a saved set-up restores itself and polls', () => restoredAndPolling(c)],
      ['an order that fails on its own shows its reason', () => failedOrderShowsItsReason(c)],
      ['"Get Help" and close', () => getHelp(c)],
      ['a later print empties the box', () => laterPrintEmptiesIt(c)],
      ['an order for a kitchen with no printer shows within one poll', () => unmappedKitchenShows(c)],
      ['"Get Help"\'s report outlasts polls', () => helpOutlastsPolls(c)],
      ['a closed failure stays closed for five polls; a new one opens the box', () => closedStaysClosed(c)],
      ['at 640 px the mapping table scrolls sideways', () => narrowWindow(c)],
      ['at 640 px the full-screen log\'s close button covers no text', () => fullScreenLogAtNarrowWidth(c)],
    ])
  } finally {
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
