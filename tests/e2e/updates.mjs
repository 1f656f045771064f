// The update check of the real program, as a person meets it, against a
// loopback update store: the job server serves the manifest on the loopback
// origin that a test-only build (scripts/build-e2e-updates.sh) carries as its
// update address. The check at start shows the banner, "Check Updates" shows
// the manifest's version and date, and since the manifest names macOS and
// Windows files only, a Linux build offers no file and downloads nothing.
// A screenshot per step lands in tests/artifacts/journey-updates/.
//
// Usage: node tests/e2e/updates.mjs --build build-e2e-updates
// Needs what scripts/with-services.sh provides and a display (xvfb-run).
// Exits with status 77 (a skip for CTest) when that build is missing.
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import {
  ROOT,
  Session,
  check,
  runSteps,
  say,
  startJobServer,
  stopGroup,
  testOptions,
  waitFor,
} from './world.mjs'

const options = testOptions({
  build: { type: 'string', default: path.join(ROOT, 'build-e2e-updates') },
})

const SKIPPED = 77
const MANIFEST_PATH = '/mirevale/version.json'
const LATEST = '2.1.0'
const RELEASE_DATE = '2026-11-30'
// How the web view (en-US under C.UTF-8, TZ=UTC) shows RELEASE_DATE.
const RELEASE_DATE_SHOWN = '11/30/2026'
const PORT_WAIT_MS = 120000

function download(platform, filename, architecture) {
  return {
    filename,
    size: '48.2 MB',
    sizeBytes: 50541363,
    url: '{base}/files/' + filename,
    platform,
    architecture,
    version: LATEST,
    app: 'Mirevale Printer',
  }
}

const MANIFEST = {
  app: 'Mirevale Printer',
  version: LATEST,
  releaseDate: RELEASE_DATE,
  downloads: {
    macos: download('macOS', `MirevalePrinter-${LATEST}.dmg`, 'universal'),
    windows: download('Windows', `MirevalePrinter-${LATEST}-setup.exe`, 'x64'),
  },
  checksums: { macos: 'sha256:5d41402abc4b2a76b9719d911017c592', windows: 'sha256:7d793037a0760186574b0282f2f435e7' },
}

/** The update address the build carries, from its CMake cache. */
function builtUpdatePort(buildDir) {
  const cache = path.join(buildDir, 'CMakeCache.txt')
  const program = path.join(buildDir, 'mirevale-printer')
  if (!fs.existsSync(cache) || !fs.existsSync(program)) return null
  const base = fs.readFileSync(cache, 'utf8').match(/^DEFAULT_UPDATE_BASE_URL:STRING=(.*)$/m)?.[1]
  const port = base?.match(/^http:\/\/127\.0\.0\.1:(\d+)$/)?.[1]
  check(port, `${cache} holds the update address ${base}, not a loopback origin with a port`)
  return { program, port: Number(port) }
}

/**
 * The build fixes the port, so another run of this journey on the machine may
 * hold it for a while: wait for it rather than fail.
 */
async function startUpdateStore(work, port) {
  const deadline = Date.now() + PORT_WAIT_MS
  for (;;) {
    try {
      const world = { jobs: [], printers: [], manifests: { mirevale: MANIFEST }, port }
      return await startJobServer(options['job-server'], work, world)
    } catch (error) {
      if (!/in use/i.test(error.message) || Date.now() > deadline) throw error
      say(`port ${port} is taken; waiting for it`)
      await new Promise((resolve) => setTimeout(resolve, 2000))
    }
  }
}

async function manifestRequests(store) {
  return (await store.state()).requests.filter((r) => r.path === MANIFEST_PATH)
}

class UpdateJourney extends Session {
  constructor(work, program) {
    super(work, program, path.join(options.artifacts, 'journey-updates'))
    this.console = []
  }

  env() {
    return { ...super.env(), TZ: 'UTC' }
  }

  async launch() {
    await super.launch()
    this.page.on('console', (message) => this.console.push(message.text()))
  }

  text(testId) {
    return this.page.getByTestId(testId)
  }

  async textOf(testId) {
    return (await this.text(testId).textContent()).trim()
  }
}

async function bannerAtStart(j, store) {
  await j.launch()
  const banner = j.text('update-banner-text')
  await banner.waitFor()
  check((await banner.textContent()) === `Update Available! Version ${LATEST} is ready to download. `,
    'the banner says ' + JSON.stringify(await banner.textContent()))
  check((await j.text('update-banner-detail').textContent()) === ` Current: 2.0.35 | Release: ${RELEASE_DATE_SHOWN}`,
    'the banner detail says ' + JSON.stringify(await j.text('update-banner-detail').textContent()))
  const asked = await manifestRequests(store)
  check(asked.length === 1 && asked[0].method === 'GET' && asked[0].origin === null,
    'the check at start asked the store: ' + JSON.stringify(asked))
  await j.shot('01-update-banner')
}

async function checkUpdates(j, store) {
  await j.page.getByRole('button', { name: 'Check Updates' }).click()
  await j.page.getByRole('heading', { name: 'Check for Updates' }).waitFor()
  await j.text('update-available').waitFor()
  check((await j.text('update-available').getByText('Update Available!').count()) === 1,
    'no "Update Available!" in the dialog')
  const shown = {
    current: await j.textOf('update-current-version'),
    latest: await j.textOf('update-latest-version'),
    date: await j.textOf('update-release-date'),
  }
  check(JSON.stringify(shown) === JSON.stringify({ current: '2.0.35', latest: LATEST, date: RELEASE_DATE_SHOWN }),
    'the dialog shows ' + JSON.stringify(shown))
  check((await j.text('update-download-info').count()) === 0, 'a Linux build was offered a file to download')
  check((await manifestRequests(store)).length === 2, 'the button did not ask the update store')
  await j.shot('02-update-dialog')
}

async function nothingToDownload(j) {
  await j.page.getByRole('button', { name: 'Download Update' }).click()
  await waitFor('the page noting that no file is offered', () =>
    j.console.includes('No update file is offered for this platform'))
  check(await j.text('update-available').isVisible(), 'the dialog changed after "Download Update"')
  check((await j.text('update-downloading').count()) === 0, 'a download started')
  check(fs.readdirSync(j.downloads).length === 0, 'something landed in the downloads folder')
  await j.shot('03-no-download')
}

async function later(j) {
  await j.page.getByRole('button', { name: 'Later' }).click()
  await j.page.getByRole('heading', { name: 'Check for Updates' }).waitFor({ state: 'hidden' })
  check((await j.text('update-banner').count()) === 0, 'the banner stayed after "Later"')
  check(fs.readdirSync(j.downloads).length === 0, 'something landed in the downloads folder')
  await j.shot('04-later')
}

async function main() {
  const built = builtUpdatePort(path.resolve(options.build))
  if (!built) {
    say(`SKIPPED: no update test build in ${options.build}; scripts/build-e2e-updates.sh makes it (scripts/test.sh runs it)`)
    process.exitCode = SKIPPED
    return
  }
  check(process.env.DISPLAY, 'needs an X display: run under xvfb-run')
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mirevale-updates.'))
  fs.mkdirSync(path.join(work, 'files'))
  for (const file of Object.values(MANIFEST.downloads)) {
    fs.writeFileSync(path.join(work, 'files', file.filename), 'installer')
  }
  const store = await startUpdateStore(work, built.port)
  const j = new UpdateJourney(work, built.program)
  try {
    say('update store at ' + store.base)
    await runSteps([
      ['the check at start finds the update', () => bannerAtStart(j, store)],
      ['"Check Updates" shows the manifest', () => checkUpdates(j, store)],
      ['no file for this platform', () => nothingToDownload(j)],
      ['"Later" puts the update away', () => later(j)],
    ])
  } finally {
    await j.quit()
    await stopGroup(store.child)
    j.keepLog()
    fs.rmSync(work, { recursive: true, force: true })
  }
}

main().then(
  () => process.exitCode !== SKIPPED && say('passed'),
  (error) => {
    say('FAILED: ' + (error?.stack ?? String(error)))
    process.exitCode = 1
  },
)
