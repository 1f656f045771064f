// The real program started while its credential store cannot give the key:
// the keyring is locked (its unlock prompt cannot be shown) or there is no
// Secret Service at all. The saved set-up must still load, the window must say
// why the key is missing, and (checked by keyring_outage.sh afterwards) the
// stored key must survive. A screenshot lands in tests/artifacts/keyring-<state>/.
//
// Usage: bash backend/tests/config/keyring_outage.sh node tests/e2e/keyring.mjs --program build/mirevale-printer
// with MIREVALE_KEYRING_SERVER=mirevale-printer MIREVALE_KEYRING_ACCOUNT=venue-key,
// inside scripts/with-services.sh and a display (xvfb-run).
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { Session, check, runSteps, say, startJobServer, stopGroup, testOptions, waitFor } from './world.mjs'

const options = testOptions({
  program: { type: 'string' },
})

const SERVER_PRINTER = 'Counter'
const CAUSES = {
  locked: 'the keyring that holds it is locked and was not unlocked',
  absent: 'The name org.freedesktop.secrets was not provided by any .service files',
}

async function loadsWithoutTheKey(v, state, base) {
  await v.launch()
  const message = v.page.getByTestId('key-store-message')
  await message.waitFor()
  const expected =
    `🔒 Could not read the key from the credential store: ${CAUSES[state]}. Any stored key is kept: ` +
    'unlock the credential store and restart the program, or enter the key again.'
  await waitFor('the cause in the window', async () => (await message.innerText()).trim() === expected)
  check((await v.page.getByLabel('Domain URL').inputValue()) === base, 'the saved domain is not shown')
  check((await v.page.getByLabel('API Key').inputValue()) === '', 'a key is shown although none could be read')
  await v.shot('01-loaded-without-the-key')
}

// A key typed in while the store cannot take it: the start's save is refused,
// and the status line says so in red, naming the store's own cause.
async function refusedSaveNamesItsCause(v) {
  await v.page.getByLabel('API Key').fill('typed-key-4Fz9qW2')
  await v.page.getByTestId('start-service').click()
  const line = v.page.getByTestId('status-line')
  const prefix = '❌ Error saving configuration: Failed to save configuration: Could not save the key in the credential store: '
  // A locked store may first try its unlock prompt; the store's own limit is 60 s.
  await waitFor('the refused save in the status line', async () =>
    (await line.count()) === 1 && (await v.page.getByTestId('status-message').innerText()).startsWith(prefix), 70000)
  const text = (await v.page.getByTestId('status-message').innerText()).trim()
  check(text.length > prefix.length, 'the line names no cause: ' + text)
  const look = await line.evaluate((el) => ({
    tone: el.dataset.tone,
    icon: el.querySelector('.material-icons').textContent.trim(),
    color: getComputedStyle(el).color,
  }))
  check(JSON.stringify(look) === JSON.stringify({ tone: 'error', icon: 'error', color: 'rgb(185, 28, 28)' }),
    'the refused save does not look like an error: ' + JSON.stringify(look))
  check(await v.page.getByTestId('start-service').isVisible(), 'the service started although the save was refused')
  say('the line reads: ' + text)
  await v.shot('02-refused-save')
}

async function main() {
  const state = process.env.MIREVALE_KEYRING_STATE
  check(state in CAUSES, 'run through backend/tests/config/keyring_outage.sh')
  check(options.program && fs.existsSync(options.program), 'pass --program, the built program')
  options.program = path.resolve(options.program)
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mirevale-keyring.'))
  fs.mkdirSync(path.join(work, 'files'))
  const printers = [{ name: SERVER_PRINTER, share_name: SERVER_PRINTER }]
  const server = await startJobServer(options['job-server'], work, { jobs: [], printers })
  const v = new Session(work, options.program, path.join(options.artifacts, `keyring-${state}`))
  try {
    v.writeConfig({ domainUrl: server.base, key: '', printerName: 'E2E',
      printerMappings: { [SERVER_PRINTER]: { printerName: 'E2E', isThermal: true } },
      openDrawerAfterPrint: false, drawerPin: false })
    await runSteps([
      ['the saved set-up loads without the key and says why', () => loadsWithoutTheKey(v, state, server.base)],
      ['a save the store refuses shows its cause in red', () => refusedSaveNamesItsCause(v)],
    ])
  } finally {
    await v.quit()
    await stopGroup(server.child)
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
