// The real program started while its credential store cannot give the key:
// the keyring is locked (its unlock prompt cannot be shown) or there is no
// Secret Service at all. The saved set-up must still load, the window must say
// why the key is missing, and (checked by keyring_outage.sh afterwards) the
// stored key must survive. With a locked keyring whose unlock prompt can show
// ("prompting"), a key typed key by key on the real keyboard must all land in
// its field, with no prompt opened by the page's own saves, and each explicit
// action opens one prompt. A restart with the key saved behind a locked
// keyring ("restart") shows the saved set-up at once, says that the key waits
// for the keyring, opens one prompt, and once it is unlocked reads the key and
// starts printing; a key typed fast and left with Tab ("leave") is saved
// through the prompt. A screenshot lands in tests/artifacts/keyring-<state>/.
//
// Usage: bash backend/tests/config/keyring_outage.sh node tests/e2e/keyring.mjs --program build/mirevale-printer
// with MIREVALE_KEYRING_SERVER=mirevale-printer MIREVALE_KEYRING_ACCOUNT=venue-key,
// inside scripts/with-services.sh and a display (xvfb-run).
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { execFileSync } from 'node:child_process'
import {
  KEY,
  Session,
  check,
  clickScreenAt,
  runSteps,
  say,
  testIdTexts,
  startJobServer,
  stopGroup,
  testOptions,
  waitFor,
  windowState,
  windowTree,
} from './world.mjs'

const options = testOptions({
  program: { type: 'string' },
})

const SERVER_PRINTER = 'Counter'
const CAUSES = {
  locked: 'the keyring that holds it is locked and was not unlocked',
  absent: 'The name org.freedesktop.secrets was not provided by any .service files',
}
const TITLE = 'Mirevale Printer'
// The job server's key, so that the connection test is answered.
const TYPED_KEY = KEY
const REFUSED_SAVE =
  '❌ Error saving configuration: Failed to save configuration: Could not save the key in the credential store: '
const KEY_WAITS =
  '🔒 Could not save the key in the credential store: the keyring is locked. The key is kept in this window only: ' +
  'it is saved when you leave the API Key field, test the connection or start printing.'

/** The keyring's unlock prompts on screen (gcr-prompter's windows). */
function prompts() {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--class', 'gcr-prompter'], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean)
  } catch {
    return [] // xdotool exits 1 when nothing matches
  }
}

/** A person's click on an element of the page, through the X server. */
async function clickOnScreen(v, testId) {
  const id = windowTree().find((w) => w.name === TITLE && w.ancestors.length === 0 && w.classes[0] === 'mirevale-printer')?.id
  check(id, 'the program has no top-level X window named ' + TITLE)
  const place = windowState(id)
  const box = await v.page.getByTestId(testId).boundingBox()
  clickScreenAt(place.x + Math.floor(box.x + box.width / 2), place.y + Math.floor(box.y + box.height / 2))
}

/** Locks the keyring again, as at the next login (gnome-keyring locks without a prompt). */
function lockKeyring() {
  const collection = '/org/freedesktop/secrets/collection/login'
  execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.secrets', '/org/freedesktop/secrets',
    'org.freedesktop.Secret.Service.Lock', `array:objpath:${collection}`])
  const locked = execFileSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.secrets', collection,
    'org.freedesktop.DBus.Properties.Get', 'string:org.freedesktop.Secret.Collection', 'string:Locked'], { encoding: 'utf8' })
  check(locked.includes('boolean true'), 'the keyring did not lock: ' + locked)
}

/** The one prompt on screen, as soon as it shows. */
async function onePrompt(limitMs = 60000) {
  const [id] = await waitFor('the unlock prompt', () => {
    const open = prompts()
    return open.length > 0 ? open : null
  }, limitMs)
  check(prompts().length === 1, 'more than one prompt is open: ' + prompts().join(' '))
  return id
}

/** Unlocks the keyring through its prompt, as a person typing its password. */
async function unlockThrough(id) {
  execFileSync('xdotool', ['windowfocus', '--sync', id, 'type', '--delay', '20', process.env.MIREVALE_KEYRING_PASSWORD])
  execFileSync('xdotool', ['windowfocus', '--sync', id, 'key', '--clearmodifiers', 'Return'])
  await waitFor('the prompt to close', () => !prompts().includes(id))
}

/** Dismisses the one prompt on screen, as a person pressing Escape in it. */
async function dismissPrompt() {
  const [id] = await waitFor('the unlock prompt', () => {
    const open = prompts()
    return open.length > 0 ? open : null
  }, 60000)
  check(prompts().length === 1, 'more than one prompt is open: ' + prompts().join(' '))
  execFileSync('xdotool', ['windowfocus', '--sync', id, 'key', '--clearmodifiers', 'Escape'])
  await waitFor('the prompt to close', () => !prompts().includes(id))
}

// The key typed on the real keyboard while the page saves 1 s after each
// change: those saves must leave the locked keyring alone, so no prompt opens
// to take the keystrokes, and the window says once that the key waits.
async function typingKeepsEveryCharacter(v, base) {
  await v.launch()
  const field = v.page.getByLabel('API Key')
  check((await field.inputValue()) === '', 'a key is shown although none is stored')
  check(prompts().length === 0, 'a prompt opened at start-up')
  await clickOnScreen(v, 'key-input')
  await waitFor('the key field to take the focus', () => field.evaluate((el) => el === document.activeElement))
  const configFile = path.join(v.configHome, 'mirevale-printer', 'config.json')
  let lastKeystroke = 0
  for (const [index, character] of [...TYPED_KEY].entries()) {
    // A pause before the last one, so that its own save is told from the one before.
    await new Promise((resolve) => setTimeout(resolve, index === TYPED_KEY.length - 1 ? 700 : 150))
    execFileSync('xdotool', ['type', '--delay', '0', character])
    lastKeystroke = Date.now()
    check(prompts().length === 0, `the unlock prompt opened while the key was typed (after ${index + 1} characters)`)
  }
  // The last keystroke's save is written 1 s after it: the one before, 0.7 s earlier.
  await waitFor('the save after the last keystroke', () => {
    check(prompts().length === 0, 'a save the person did not ask for opened the unlock prompt')
    return fs.existsSync(configFile) && fs.statSync(configFile).mtimeMs >= lastKeystroke + 850
  }, 20000)
  check(prompts().length === 0, 'a save the person did not ask for opened the unlock prompt')
  const typed = await field.inputValue()
  check(typed === TYPED_KEY, `characters were lost: the field holds ${typed.length} of ${TYPED_KEY.length}`)
  const message = (await v.page.getByTestId('key-store-message').innerText()).trim()
  check(message === KEY_WAITS, 'the window does not say that the key waits: ' + message)
  const saved = JSON.parse(fs.readFileSync(configFile, 'utf8'))
  check(saved.key === '' && saved.domainUrl === base, 'the file does not hold the rest without the key: ' + JSON.stringify(saved))
  await v.shot('01-typed-without-a-prompt')
}

// "Test Connection" leaves the key field and tests: one action, one prompt.
// "Save & Start Printing" is the next, with its own. The red line of the
// refused start is the marker that every save before it has been answered.
async function explicitActionsPromptOnceEach(v) {
  let dismissed = 0
  await clickOnScreen(v, 'test-connection')
  await dismissPrompt()
  dismissed++
  const tested = v.page.getByTestId('connection-message')
  await waitFor('the connection test\'s answer', async () =>
    (await tested.count()) === 1 && (await tested.innerText()).trim() !== '🔄 Testing connection...')
  const answer = (await tested.innerText()).trim()
  check(answer === '✅ Connection established successfully!', 'the connection test says ' + answer)
  await clickOnScreen(v, 'start-service')
  const line = v.page.getByTestId('status-message')
  await waitFor('the refused start in the status line', async () => {
    if (prompts().length > 0) {
      await dismissPrompt()
      dismissed++
    }
    return (await line.count()) === 1 && (await line.innerText()).startsWith(REFUSED_SAVE)
  }, 70000)
  check(dismissed === 2, `the two actions opened ${dismissed} prompts`)
  check(prompts().length === 0, 'a prompt is still open')
  check((await v.page.getByLabel('API Key').inputValue()) === TYPED_KEY, 'the key changed while the prompts were up')
  say('the line reads: ' + (await line.innerText()).trim())
  await v.shot('02-one-prompt-per-action')
}

const KEY_READING = 'Waiting for the keyring to be unlocked'

// The counter's program starts at login with the keyring still locked: the
// saved set-up shows at once and says that the key waits for the keyring; the
// program's own read opens one prompt. Nothing looks like a first start.
async function restartShowsTheSetUpAndWaits(v, base) {
  await v.launch()
  const loaded = Date.now()
  const domain = v.page.getByLabel('Domain URL')
  await waitFor('the saved domain', async () => (await domain.inputValue()) === base, 2000, 50)
  await waitFor('the saved mapping', async () =>
    JSON.stringify(await testIdTexts(v.page, 'saved-kitchen')) === JSON.stringify([SERVER_PRINTER]), 2000, 50)
  await waitFor('the key\'s state', async () => (await testIdTexts(v.page, 'key-state-text'))[0] === KEY_READING, 2000, 50)
  const shownAfter = Date.now() - loaded
  check(shownAfter <= 2000, `the saved set-up took ${shownAfter} ms to show`)
  const field = v.page.getByLabel('API Key')
  check((await field.inputValue()) === '' && (await field.getAttribute('readonly')) !== null,
    'the key field can be typed into while the saved key is read')
  check(await v.page.getByTestId('printer-hint').count() === 0, 'the mapping area asks for a first set-up')
  check(await v.page.getByTestId('start-service').isVisible(), 'the service started without the key')
  await onePrompt()
  await v.shot('01-set-up-shown-key-waits')
}

// The program ends while its read waits (the window closed, say): the prompt
// is the keyring's own and stays, and its answer is not lost. Unlocked there,
// the keyring gives the key at the next start at once, with no prompt.
async function answerAfterTheProgramEndedIsUsed(v, server) {
  const [id] = prompts()
  check(id && prompts().length === 1, 'not one prompt open: ' + prompts().join(' '))
  await v.quit()
  await unlockThrough(id)
  await v.launch()
  await v.page.getByTestId('service-pill-text').filter({ hasText: 'Print Service Active' }).waitFor({ timeout: 30000 })
  check(prompts().length === 0, 'a prompt opened at the start after the unlock: ' + prompts().join(' '))
  await pollsWithTheSavedKey(v, server)
  await v.shot('03-answer-kept-after-the-program-ended')
}

async function pollsWithTheSavedKey(v, server) {
  const pulls = (await server.state()).pulls
  await waitFor('a poll with the saved key', async () => (await server.state()).pulls > pulls)
  await waitFor('a good poll line', async () =>
    /^(⏳|✅)/.test((await v.page.getByTestId('poll-status-message').innerText()).trim()))
  await v.page.getByTestId('connection-configure').click()
  const field = v.page.getByLabel('API Key')
  check((await field.inputValue()) === process.env.MIREVALE_KEYRING_KEY, 'the key field does not hold the saved key')
  check(await v.page.getByTestId('key-state').count() === 0, 'the key still reads as waiting')
}

// Unlocking reads the key, and the restore runs as at any start: the service
// starts, polls with the saved key, and the form shows the key as read.
async function unlockingStartsTheService(v, server) {
  const [id] = prompts()
  check(id && prompts().length === 1, 'not one prompt open: ' + prompts().join(' '))
  await unlockThrough(id)
  await v.page.getByTestId('service-pill-text').filter({ hasText: 'Print Service Active' }).waitFor({ timeout: 30000 })
  await pollsWithTheSavedKey(v, server)
  check(prompts().length === 0, 'another prompt opened: ' + prompts().join(' '))
  await v.shot('02-unlocked-and-printing')
}

// A key typed fast and the field left at once with Tab: the delayed save has
// not met the locked keyring yet when the field is left, and the leave must
// still save it, through one prompt. While that prompt is up the page says so.
async function fastTypeAndTabSaves(v) {
  await v.launch()
  const field = v.page.getByLabel('API Key')
  check((await field.inputValue()) === '', 'a key is shown although none is stored')
  check(prompts().length === 0, 'a prompt opened at start-up')
  await clickOnScreen(v, 'key-input')
  await waitFor('the key field to take the focus', () => field.evaluate((el) => el === document.activeElement))
  execFileSync('xdotool', ['type', '--delay', '0', process.env.MIREVALE_KEYRING_KEY])
  execFileSync('xdotool', ['key', '--clearmodifiers', 'Tab'])
  const id = await onePrompt(20000)
  const message = v.page.getByTestId('key-store-message')
  await waitFor('the line while the prompt is up', async () => (await message.count()) === 1 &&
    (await message.innerText()).trim().endsWith('Waiting for the keyring to be unlocked to save the key.'))
  await v.shot('01-fast-leave-prompts')
  await unlockThrough(id)
  await waitFor('the line to go once the key is saved', async () => (await message.count()) === 0)
  check(prompts().length === 0, 'another prompt opened: ' + prompts().join(' '))
  check((await field.inputValue()) === process.env.MIREVALE_KEYRING_KEY, 'the field lost characters')
  // keyring_outage.sh checks afterwards that the keyring holds the key.
  await v.shot('02-saved')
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
  check(state in CAUSES || ['prompting', 'restart', 'leave'].includes(state), 'run through backend/tests/config/keyring_outage.sh')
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
    if (state === 'restart') {
      await runSteps([
        ['a restart shows the saved set-up at once and waits for the keyring', () => restartShowsTheSetUpAndWaits(v, server.base)],
        ['unlocking reads the key and starts the service', () => unlockingStartsTheService(v, server)],
        ['the program ended while its prompt was up: the answer is kept for the next start', async () => {
          await v.quit()
          lockKeyring()
          await restartShowsTheSetUpAndWaits(v, server.base)
          await answerAfterTheProgramEndedIsUsed(v, server)
        }],
      ])
    } else if (state === 'leave') {
      await runSteps([['a key typed fast and left with Tab is saved through one prompt', () => fastTypeAndTabSaves(v)]])
    } else if (state === 'prompting') {
      await runSteps([
        ['a key typed while the keyring is locked keeps every character', () => typingKeepsEveryCharacter(v, server.base)],
        ['each explicit action opens one prompt', () => explicitActionsPromptOnceEach(v)],
      ])
    } else {
      await runSteps([
        ['the saved set-up loads without the key and says why', () => loadsWithoutTheKey(v, state, server.base)],
        ['a save the store refuses shows its cause in red', () => refusedSaveNamesItsCause(v)],
      ])
    }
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
