// The window hidden to the tray and brought back by a click on the tray icon,
// then "Quit" chosen from the tray icon's menu, under a real XEmbed system
// tray (Debian's trayer) on the current X display.
// "Minimize to Tray" is clicked in the page; the tray icon is clicked with the
// real X pointer. Each time the window comes back it must come back whole: the
// same X geometry, the same page size, and the page drawn as it was before the
// first hide; and an order printed while it was hidden is shown at once, not
// at the next poll. A screenshot of the screen per step lands in
// tests/artifacts/tray/.
//
// Usage: node tests/e2e/tray.mjs --program build/mirevale-printer
// Needs what scripts/with-services.sh provides and a display (xvfb-run) with
// no other tray host on it.
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import {
  KEY,
  Session,
  check,
  clearSecretStore,
  clickScreenAt,
  cropImage,
  encodePng,
  groupMembers,
  runSteps,
  say,
  sameImage,
  startJobServer,
  startTrayHost,
  stopGroup,
  testOptions,
  waitFor,
  windowState,
  windowTree,
  xwdImage,
} from './world.mjs'

const options = testOptions({
  program: { type: 'string' },
})

const TITLE = 'Mirevale Printer'
const SERVER_PRINTER = 'Counter'
// Qt takes a second press on the tray icon within its double-click interval
// (400 ms unless the desktop says otherwise) as a double click, which the
// program leaves alone; a person's separate clicks come further apart.
const CLICK_GAP_MS = 700
// How long the page may take to be drawn again after a show; it only bounds a
// broken build.
const REDRAW_LIMIT_MS = 15000

// Playwright turns on focus emulation for every page it attaches to, and the
// engine then counts the page as captured: it stays "visible" to itself while
// its window is hidden. Here the page must see what it sees without a
// debugger, so the relay swallows that request.
const KEEPS_PAGE_VISIBLE = 'Emulation.setFocusEmulationEnabled'

class TrayVisit extends Session {
  constructor(work, server, shots = 'tray') {
    super(work, options.program, path.join(options.artifacts, shots), [KEEPS_PAGE_VISIBLE])
    this.server = server
    this.lastTrayClick = 0
  }

  /** The program's top-level window, found once: hidden or shown, it stays the same X window. */
  place() {
    this.windowId ??= windowTree().find((w) => w.name === TITLE && w.ancestors.length === 0 &&
      w.classes[0] === 'mirevale-printer')?.id
    check(this.windowId, 'the program has no top-level X window named ' + TITLE)
    return windowState(this.windowId)
  }

  trayIcon() {
    return windowTree().find((w) => w.name === TITLE && w.ancestors.includes('panel'))
  }

  pageState() {
    return this.page.evaluate(() => ({
      visibility: document.visibilityState,
      innerWidth,
      innerHeight,
      devicePixelRatio,
    }))
  }

  /** The stable parts (see upWithTray) as the window shows them now, beside the whole capture. */
  stableParts() {
    const window = xwdImage(['-id', this.windowId])
    return { window, parts: this.stableBoxes.map(([name, box]) => [name, cropImage(window, box)]) }
  }

  async clickTrayIcon() {
    const icon = this.trayIcon()
    check(icon, 'the tray icon has left the tray')
    const wait = this.lastTrayClick + CLICK_GAP_MS - Date.now()
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait))
    clickScreenAt(icon.x + Math.floor(icon.width / 2), icon.y + Math.floor(icon.height / 2))
    this.lastTrayClick = Date.now()
  }

  async waitHidden(what) {
    await waitFor(`${what}: the window unmapped`, () => !this.place().viewable)
    await waitFor(`${what}: the page told it is hidden`, async () => (await this.pageState()).visibility === 'hidden')
  }

  /**
   * Waits for the window to be back and checks that it came back whole, and
   * is still whole after the page's next poll: work that the program leaves
   * for later must not undo a show.
   */
  async cameBackWhole(what, shotName) {
    await waitFor(`${what}: the window mapped`, () => this.place().viewable)
    await waitFor(`${what}: the page told it is visible`, async () => (await this.pageState()).visibility === 'visible')
    await this.checkWhole(what, shotName)
    const pulls = (await this.server.state()).pulls
    await waitFor(`${what}: a poll of the job server`, async () => (await this.server.state()).pulls > pulls)
    await this.checkWhole(`${what}, a poll later`, shotName)
    this.screenShot(shotName)
  }

  /**
   * The window on screen with its X geometry and the page's size as at the
   * start, and the page drawn as it was. The window's last capture is kept
   * when the drawing never comes back.
   */
  async checkWhole(what, shotName) {
    const place = this.place()
    check(JSON.stringify(place) === JSON.stringify(this.start.place),
      `${what}: the window is at ${JSON.stringify(place)}, not ${JSON.stringify(this.start.place)}`)
    const page = await this.pageState()
    check(page.visibility === 'visible' && page.innerWidth === this.start.page.innerWidth &&
      page.innerHeight === this.start.page.innerHeight,
      `${what}: the page is ${page.visibility} at ${page.innerWidth}x${page.innerHeight}, not visible at ` +
      `${this.start.page.innerWidth}x${this.start.page.innerHeight}`)
    let now
    try {
      await waitFor(`${what}: the page drawn as before`, () => {
        now = this.stableParts()
        return now.parts.every(([, image], i) => sameImage(image, this.drawn[i][1]))
      }, REDRAW_LIMIT_MS)
    } catch (error) {
      const differing = now.parts.filter(([, image], i) => !sameImage(image, this.drawn[i][1])).map(([name]) => name)
      fs.writeFileSync(path.join(this.shots, `${shotName}-window-got.png`), encodePng(now.window, 6))
      throw new Error(`${error.message}; the ${differing.join(', ')} differ`)
    }
  }
}

async function upWithTray(v) {
  await v.launch()
  const icon = await waitFor('the tray icon in the tray host', () => v.trayIcon(), 30000).catch(() => {
    throw new Error('the program\'s icon never appeared in the tray host (trayer): Qt found no system tray')
  })
  await recordDrawn(v)
  say(`window ${JSON.stringify(v.start.place)}, page ${v.start.page.innerWidth}x${v.start.page.innerHeight}, ` +
    `tray icon at ${icon.x},${icon.y} (${icon.width}x${icon.height})`)
  v.screenShot('01-with-tray')
}

/** Notes the window's place, the page's size and how its stable parts are drawn, once the page is up. */
async function recordDrawn(v) {
  await v.page.getByTestId('minimize-to-tray').waitFor()
  check(v.place().viewable, 'the window is not on screen at the start')
  const page = await v.pageState()
  check(page.visibility === 'visible', 'the page starts ' + page.visibility)
  check(page.devicePixelRatio === 1, 'the page has a device pixel ratio of ' + page.devicePixelRatio)
  v.start = { place: v.place(), page }
  // Parts of the page that stay the same while the program runs: the title and
  // version tag (drawn text), and the bare page margin along the window's left
  // edge (full height) and top edge (full width but the scroll bar), so that a
  // window drawn only in part shows too. The page fills the window, so its CSS
  // pixels are the window's pixels.
  v.stableBoxes = await v.page.getByTestId('header').evaluate((header) => {
    const union = (elements) => {
      const boxes = elements.map((e) => e.getBoundingClientRect())
      const x = Math.floor(Math.min(...boxes.map((b) => b.left)))
      const y = Math.floor(Math.min(...boxes.map((b) => b.top)))
      return { x, y, width: Math.ceil(Math.max(...boxes.map((b) => b.right))) - x,
        height: Math.ceil(Math.max(...boxes.map((b) => b.bottom))) - y }
    }
    const card = header.parentElement.getBoundingClientRect()
    const shadow = 4
    return [
      ['title', union([header.querySelector('h1'), header.querySelector('[data-testid="header-version"]')])],
      ['left margin', { x: 0, y: 0, width: Math.floor(card.left) - shadow, height: innerHeight }],
      ['top margin', { x: 0, y: 0, width: document.documentElement.clientWidth, height: Math.floor(card.top) - shadow }],
    ]
  })
  for (const [name, box] of v.stableBoxes) {
    check(box.width > 0 && box.height > 0 && box.x + box.width <= page.innerWidth && box.y + box.height <= page.innerHeight,
      `the ${name} is at ${JSON.stringify(box)}`)
  }
  // Drawn: two captures in a row alike (the page fades in), with the title's text in them.
  let previous
  v.drawn = await waitFor('the page drawn in the window', () => {
    const { parts } = v.stableParts()
    const [, title] = parts[0]
    const settled = previous && parts.every(([, image], i) => sameImage(image, previous[i][1])) &&
      title.rows.some((row) => !row.equals(title.rows[0]))
    previous = parts
    return settled && parts
  })
  for (const [name, image] of v.drawn) {
    fs.writeFileSync(path.join(v.shots, `01-${name.replace(' ', '-')}.png`), encodePng(image, 6))
  }
}

// Without a tray host a hidden window could never be shown again, and with no
// window manager nothing takes a minimised window off the screen either: the
// window must stay as it was, drawn and usable.
async function upWithoutTray(b) {
  await b.launch()
  check(!b.trayIcon(), 'a tray icon is on screen with no tray host')
  await recordDrawn(b)
  b.screenShot('01-no-tray-host')
}

async function minimizeWithoutTray(b) {
  const said = () => fs.readFileSync(b.programLog, 'utf8')
  await b.page.getByTestId('minimize-to-tray').click()
  await waitFor('the program to carry out "Minimize to Tray"', () => said().includes('Hiding application to tray\n'))
  // Two polls of the page later (the job server's pull count) the window is still as it was.
  const pulls = (await b.server.state()).pulls
  await waitFor('two polls after the click', async () => (await b.server.state()).pulls >= pulls + 2)
  await b.checkWhole('"Minimize to Tray" without a tray host or window manager', '02-after-minimize')
  b.screenShot('02-after-minimize')
  // Usable: a real click on "Stop Service" stops the service, and the window shows it.
  const button = await b.page.getByTestId('stop-service').boundingBox()
  const place = b.place()
  clickScreenAt(place.x + Math.floor(button.x + button.width / 2), place.y + Math.floor(button.y + button.height / 2))
  await waitFor('the click to stop the service', async () =>
    (await b.page.getByTestId('poll-status-message').textContent()).trim() === '⏹️ Print service stopped')
  await waitFor('the window to show "Save & Start Printing" again', async () =>
    b.page.getByTestId('start-service').isVisible())
  b.screenShot('03-stopped-by-a-click')
}

async function minimizeToTray(v) {
  await v.page.getByTestId('minimize-to-tray').click()
  await v.waitHidden('"Minimize to Tray"')
  const pulls = (await v.server.state()).pulls
  v.screenShot('02-hidden')
  await waitFor('two more polls of the job server while hidden', async () => (await v.server.state()).pulls >= pulls + 2)
  check(!v.place().viewable, 'the window came back by itself')
}

// The order printed while the window is hidden (another id at each try); its
// poll is the last one the page sees answered before the window comes back.
const hiddenOrder = (attempt) => ({ id: 9300 + attempt, image_path: `TABLE ${attempt}\n2 x Soup of the day`,
  printer: { name: SERVER_PRINTER } })
// How long the job server holds the poll after the printing one: longer than
// the show and its checks take, shorter than the program's 10 s request limit.
const HOLD_S = 8

/**
 * Prints an order while the window is hidden, then holds the service's next
 * poll: no later answer can bring the page up to date, so what the window
 * shows once it is back is what it kept while hidden.
 */
async function printWhileHidden(v) {
  check(!v.place().viewable, 'the window is not hidden')
  for (let attempt = 1; ; attempt++) {
    const order = hiddenOrder(attempt)
    const before = (await v.server.state()).pulls
    await v.server.control({ jobs: [order] })
    await waitFor('the order printed and reported while hidden', async () =>
      (await v.server.state()).reports.some((r) => r.id === String(order.id) && r.body?.status === 'done'))
    await v.server.control({ queue_delay: HOLD_S })
    // Only the printing poll may have reached the service since the order was
    // queued: a later one was answered before the hold, so try again.
    if ((await v.server.state()).pulls === before + 1) {
      await waitFor('the next poll to reach the service and be held', async () =>
        (await v.server.state()).pulls > before + 1)
      v.heldSince = Date.now()
      v.hiddenOrders = attempt
      v.lastHiddenOrder = order
      break
    }
    check(attempt < 3, 'a poll after the printing one was answered before it could be held, three times')
    await v.server.control({ queue_delay: 0 })
  }
  check(!v.place().viewable, 'the window came back by itself')
}

async function trayClickShows(v) {
  await v.clickTrayIcon()
  await waitFor('a tray click: the page told it is visible', async () => (await v.pageState()).visibility === 'visible')
  // The poll line, the list and the log as of the order printed while hidden,
  // with the next poll still held: nothing left for later.
  const line = (await v.page.getByTestId('poll-status-message').textContent()).trim()
  check(line.startsWith('✅ Print completed! 1 job(s) processed - '), 'shown again, the poll line reads ' + JSON.stringify(line))
  const contents = await v.page.getByTestId('job-content').allTextContents()
  check(contents.length === v.hiddenOrders && contents[0] === v.lastHiddenOrder.image_path,
    'shown again, Recent Jobs lists ' + JSON.stringify(contents))
  await waitFor('shown again, the log with the report of the order printed while hidden', async () =>
    (await v.page.getByTestId('log-line').allTextContents()).some((l) => l.includes("✅ Job status updated to 'done'")), 5000)
  check(Date.now() - v.heldSince < HOLD_S * 1000,
    'the held poll may have been answered before the window was checked: the machine is too slow for this check')
  v.screenShot('03-shown-with-the-order-printed-while-hidden')
  await v.server.control({ queue_delay: 0 })
  await v.cameBackWhole('a tray click', '03-shown-from-tray')
}

// Each round hides with the page's button and shows with a tray click as soon
// as the window is unmapped: first as the polls of these waits notice it, then
// with the X window watched without pause.
const QUICK_ROUNDS = [
  ['once the window is unmapped', 200],
  ['at once', 0],
]

async function quickSuccession(v) {
  for (const [when, everyMs] of QUICK_ROUNDS) {
    const what = `hidden and shown ${when}`
    await v.page.getByTestId('minimize-to-tray').click()
    await waitFor(`${what}: the window unmapped`, () => !v.place().viewable, 30000, everyMs)
    await v.clickTrayIcon()
    await v.cameBackWhole(what, `04-shown-${when.replaceAll(' ', '-')}`)
  }
}

async function trayClickToggles(v) {
  await v.clickTrayIcon()
  await v.waitHidden('a tray click on the shown window')
  v.screenShot('05-hidden-by-tray-click')
  await v.clickTrayIcon()
  await v.cameBackWhole('a second tray click', '05-shown-by-tray-click')
}

// The menu has six items of equal height and no separators; "Quit" is the last.
const MENU_ITEMS = 6

async function quitFromTrayMenu(v) {
  const icon = v.trayIcon()
  check(icon, 'the tray icon has left the tray')
  const before = new Set(windowTree().map((w) => w.id))
  const wait = v.lastTrayClick + CLICK_GAP_MS - Date.now()
  if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait))
  clickScreenAt(icon.x + Math.floor(icon.width / 2), icon.y + Math.floor(icon.height / 2), 3)
  const menu = await waitFor('the tray menu on screen', () =>
    windowTree().find((w) => !before.has(w.id) && w.ancestors.length === 0 && w.classes[0] === 'mirevale-printer' &&
      windowState(w.id).viewable))
  v.screenShot('06-tray-menu')
  const { child, exited } = v.program
  clickScreenAt(menu.x + Math.floor(menu.width / 2),
    menu.y + Math.floor((menu.height * (2 * MENU_ITEMS - 1)) / (2 * MENU_ITEMS)))
  const code = await Promise.race([exited, new Promise((resolve) => setTimeout(() => resolve('still running'), 30000))])
  check(code === 0, `"Quit" ended the program with ${code === null ? 'signal ' + child.signalCode : code}, not 0`)
  // The web engine's helpers are in the program's process group.
  const left = groupMembers(child.pid)
  check(left.length === 0, 'processes of the program left after "Quit": ' + left.join(', '))
  const output = fs.readFileSync(v.programLog, 'utf8')
  check(output.includes('Quit menu item clicked\n'), 'the program did not say that "Quit" was chosen')
  await v.program.browser.close().catch(() => {})
  v.program = null
  say('the program ended with 0 and left no process')
}

async function main() {
  check(options.program && fs.existsSync(options.program), 'pass --program, the built program')
  options.program = path.resolve(options.program)
  check(process.env.CUPS_SERVER, 'run through scripts/with-services.sh')
  check(process.env.DISPLAY, 'needs an X display: run under xvfb-run')
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mirevale-tray.'))
  fs.mkdirSync(path.join(work, 'files'))
  const printers = [{ name: SERVER_PRINTER, share_name: SERVER_PRINTER, printing_choice: 'directPrint',
    kot_details: [{ name: 'Main kitchen' }] }]
  const server = await startJobServer(options['job-server'], work, { jobs: [], printers })
  const v = new TrayVisit(work, server)
  const config = { domainUrl: server.base, key: KEY, printerName: 'E2E',
    printerMappings: { [SERVER_PRINTER]: { printerName: 'E2E', isThermal: true } },
    openDrawerAfterPrint: false, drawerPin: false }
  const bareWork = fs.mkdtempSync(path.join(os.tmpdir(), 'mirevale-tray-none.'))
  let bare
  let tray
  clearSecretStore()
  try {
    say('job server at ' + server.base)
    tray = await startTrayHost(path.join(v.shots, 'trayer.log'))
    // A saved set-up starts the print service by itself, which brings the button.
    v.writeConfig(config)
    await runSteps([
      ['the program up with a tray', () => upWithTray(v)],
      ['"Minimize to Tray" hides the window; the page keeps polling', () => minimizeToTray(v)],
      ['an order prints while the window is hidden', () => printWhileHidden(v)],
      ['a click on the tray icon brings the window back whole and up to date', () => trayClickShows(v)],
      ['hidden and shown in quick succession', () => quickSuccession(v)],
      ['a tray click hides the shown window, the next shows it', () => trayClickToggles(v)],
      ['"Quit" from the tray menu ends the program with 0', () => quitFromTrayMenu(v)],
    ])
    await stopGroup(tray)
    tray = null
    bare = new TrayVisit(bareWork, server, 'tray-none')
    bare.writeConfig(config)
    await runSteps([
      ['the program up with no tray host and no window manager', () => upWithoutTray(bare)],
      ['"Minimize to Tray" there leaves the window drawn and usable', () => minimizeWithoutTray(bare)],
    ])
  } finally {
    await v.quit()
    await bare?.quit()
    bare?.keepLog()
    fs.rmSync(bareWork, { recursive: true, force: true })
    await stopGroup(tray)
    await stopGroup(server.child)
    clearSecretStore()
    v.keepLog()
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
