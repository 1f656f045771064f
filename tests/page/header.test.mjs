import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { APP_VERSION, launchBrowser, openPage, startServer } from './harness.mjs'

let server
let chrome
before(async () => {
  server = await startServer()
  chrome = await launchBrowser()
})
after(async () => {
  await chrome?.close()
  await server?.close()
})

const UPDATE = {
  success: true,
  has_update: true,
  current_version: '2.0.35',
  latest_version: '2.1.0',
  release_date: '2025-06-01T00:00:00Z',
  download_info: { url: 'https://updates.example.test/mirevale/app.dmg', filename: 'app.dmg', size: 1234567, platform: 'macos' },
  update_info: {},
}

const NO_UPDATE = { success: true, has_update: false, current_version: '2.0.35', latest_version: '2.0.35', release_date: '2025-01-01' }

async function openDialog(p) {
  await p.page.getByTestId('check-updates').click()
  await p.waitFor(async () => (await p.page.getByTestId('update-checking').count()) === 0, 'check done')
}

describe('header', () => {
  test('version, service pill and the launch-at-login switch', async () => {
    const p = await openPage(chrome.browser, server)
    assert.equal(await p.text('header-version'), 'v' + APP_VERSION)
    assert.equal(await p.text('autostart-label'), 'Enable Autostart')
    assert.equal(await p.text('autostart-line'), 'Autostart: Disabled')

    await p.respond('enable_autostart', { hold: true })
    await p.page.getByTestId('autostart-button').click()
    const [enable] = await p.waitForCalls('enable_autostart')
    assert.equal(await p.text('autostart-label'), 'Loading...')
    assert.equal(await p.page.getByTestId('autostart-button').isDisabled(), true)
    await p.settle(enable.id, true, { success: true, message: 'Autostart enabled successfully' })
    await p.waitFor(async () => (await p.text('autostart-label')) === 'Disable Autostart', 'enabled')
    assert.equal(await p.text('autostart-line'), 'Autostart: Enabled')
    assert.equal(await p.text('status-message'), '✅ Autostart enabled successfully')

    await p.respond('disable_autostart', { error: 'Failed to disable autostart: no entry' })
    await p.page.getByTestId('autostart-button').click()
    await p.waitFor(
      async () => (await p.text('status-message')) === '❌ Autostart error: Failed to disable autostart: no entry',
      'error line',
    )
    assert.equal(await p.text('autostart-label'), 'Disable Autostart')

    await p.respond('disable_autostart', { value: { success: false } })
    await p.page.getByTestId('autostart-button').click()
    await p.waitFor(async () => (await p.text('status-message')) === '❌ Failed to disable autostart', 'refused')

    await p.respond('disable_autostart', { value: { success: true, message: 'Autostart disabled successfully' } })
    await p.page.getByTestId('autostart-button').click()
    await p.waitFor(async () => (await p.text('status-message')) === '✅ Autostart disabled successfully', 'disabled')
    assert.equal(await p.text('autostart-label'), 'Enable Autostart')
    await p.close()
  })

  test('the launch-at-login state is read at start-up', async () => {
    const p = await openPage(chrome.browser, server, {
      responses: { is_autostart_enabled: { value: { enabled: true, success: true } } },
    })
    await p.waitFor(async () => (await p.text('autostart-label')) === 'Disable Autostart', 'state')
    assert.equal(await p.text('autostart-line'), 'Autostart: Enabled')
    await p.close()
  })

  test('an update found at start-up shows the banner; the dialog opens on View Details', async () => {
    const p = await openPage(chrome.browser, server, { responses: { check_for_updates: { value: UPDATE } } })
    await p.waitFor(async () => (await p.page.getByTestId('update-banner').count()) === 1, 'banner')
    const date = await p.page.evaluate((d) => new Date(d).toLocaleDateString(), UPDATE.release_date)
    assert.equal(await p.text('update-banner-text'), 'Update Available! Version 2.1.0 is ready to download.')
    assert.equal(await p.text('update-banner-detail'), `Current: 2.0.35 | Release: ${date}`)
    assert.equal(await p.page.getByTestId('update-dialog').count(), 0)
    await p.screenshot('update-banner')

    await p.page.getByTestId('update-view-details').click()
    assert.equal(await p.visible('update-available'), true)
    assert.equal(await p.page.getByTestId('update-banner').count(), 0)
    assert.equal(await p.text('update-latest-version'), '2.1.0')
    assert.equal(await p.text('update-release-date'), date)
    assert.equal(await p.text('update-file'), 'app.dmg')
    assert.equal(await p.text('update-size'), '1234567')
    assert.equal(await p.text('update-platform'), 'macos')
    assert.equal((await p.calls('check_for_updates')).length, 1)
    await p.screenshot('update-dialog')

    // "Later" closes the dialog and the banner goes too.
    await p.page.getByTestId('update-later').click()
    assert.equal(await p.page.getByTestId('update-dialog').count(), 0)
    assert.equal(await p.page.getByTestId('update-banner').count(), 0)
    await p.close()
  })

  test('Check Updates: checking, up to date, errors, Try Again', async () => {
    const p = await openPage(chrome.browser, server)
    await p.respond('check_for_updates', { hold: true })
    await p.page.getByTestId('check-updates').click()
    const calls = await p.waitForCalls('check_for_updates', 2)
    assert.deepEqual(calls[1].args, { username: 'mirevale', baseUrl: 'https://updates.mirevale.invalid' })
    assert.equal(await p.visible('update-checking'), true)
    assert.equal(await p.text('check-updates-label'), 'Checking...')
    await p.settle(calls[1].id, true, NO_UPDATE)
    await p.waitFor(async () => (await p.page.getByTestId('update-current').count()) === 1, 'up to date')
    assert.equal(await p.text('update-current-version'), 'Current version: 2.0.35')
    assert.equal(await p.text('check-updates-label'), 'Check Updates')
    await p.page.getByTestId('update-dialog-close').click()

    const cases = [
      [{ value: { success: false, error: 'HTTP 404 Not Found: Not Found' } }, 'HTTP 404 Not Found: Not Found'],
      [{ error: 'Failed to fetch update info: error sending request' }, 'Failed to check for updates'],
    ]
    for (const [reply, text] of cases) {
      await p.respond('check_for_updates', reply)
      await openDialog(p)
      assert.equal(await p.text('update-error-text'), text)
      await p.page.getByTestId('update-dialog-close').click()
    }

    await p.respond('check_for_updates', { error: 'x' })
    await openDialog(p)
    await p.respond('check_for_updates', { value: NO_UPDATE })
    await p.page.getByTestId('update-try-again').click()
    await p.waitFor(async () => (await p.page.getByTestId('update-current').count()) === 1, 'try again')
    const last = (await p.calls('check_for_updates')).at(-1)
    assert.deepEqual(last.args, { username: 'mirevale', baseUrl: 'https://updates.mirevale.invalid' })
    await p.close()
  })

  test('the tray event opens the dialog checking', async () => {
    const p = await openPage(chrome.browser, server, { responses: { check_for_updates: { value: UPDATE } } })
    await p.respond('check_for_updates', { hold: true })
    await p.emit('check-for-updates', null)
    const calls = await p.waitForCalls('check_for_updates', 2)
    assert.equal(await p.visible('update-checking'), true)
    await p.settle(calls[1].id, true, UPDATE)
    await p.waitFor(async () => (await p.page.getByTestId('update-available').count()) === 1, 'result')
    await p.close()
  })

  test('download: success, refusal, rejection, and no file for this platform', async () => {
    const p = await openPage(chrome.browser, server, { responses: { check_for_updates: { value: UPDATE } } })
    await p.waitFor(async () => (await p.page.getByTestId('update-banner').count()) === 1, 'banner')
    await p.page.getByTestId('update-view-details').click()

    await p.respond('download_update', { value: { success: false, error: 'HTTP 500 Internal Server Error: Internal Server Error' } })
    await p.page.getByTestId('update-download').click()
    await p.waitFor(
      async () => (await p.text('status-message')) === '❌ Download failed: HTTP 500 Internal Server Error: Internal Server Error',
      'refusal',
    )
    assert.equal(await p.visible('update-download'), true)

    await p.respond('download_update', { error: 'Failed to download update: timed out' })
    await p.page.getByTestId('update-download').click()
    await p.waitFor(
      async () => (await p.text('status-message')) === '❌ Download error: Failed to download update: timed out',
      'rejection',
    )

    await p.respond('download_update', { hold: true })
    await p.page.getByTestId('update-download').click()
    const downloads = await p.waitForCalls('download_update', 3)
    assert.deepEqual(downloads.at(-1).args, { downloadUrl: UPDATE.download_info.url, filename: 'app.dmg' })
    assert.equal(await p.text('update-downloading'), 'Downloading update...')
    assert.equal(await p.page.getByTestId('update-download').count(), 0)
    await p.settle(downloads.at(-1).id, true, { success: true, file_path: '/home/op/Downloads/app.dmg', filename: 'app.dmg' })
    await p.waitForCalls('open_downloads_folder', 1)
    await p.waitFor(async () => (await p.page.getByTestId('update-dialog').count()) === 0, 'dialog closed')
    assert.equal(await p.text('status-message'), '✅ Update downloaded successfully! File saved to Downloads folder.')
    assert.equal(await p.page.getByTestId('update-banner').count(), 0)

    // Without a file for this platform there is no download box and the
    // button does nothing.
    await p.respond('check_for_updates', { value: { ...UPDATE, download_info: null } })
    await openDialog(p)
    assert.equal(await p.page.getByTestId('update-download-info').count(), 0)
    await p.page.getByTestId('update-download').click()
    await p.advance(10)
    assert.equal((await p.calls('download_update')).length, 3)
    await p.close()
  })

  test('markup in update fields and error texts stays text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">'
    const p = await openPage(chrome.browser, server, {
      responses: {
        check_for_updates: { value: { ...UPDATE, latest_version: evil, download_info: { ...UPDATE.download_info, filename: evil } } },
      },
    })
    await p.waitFor(async () => (await p.page.getByTestId('update-banner').count()) === 1, 'banner')
    assert.equal(await p.text('update-banner-text'), `Update Available! Version ${evil} is ready to download.`)
    await p.page.getByTestId('update-view-details').click()
    assert.equal(await p.text('update-file'), evil)
    await p.page.getByTestId('update-dialog-close').click()
    await p.respond('check_for_updates', { value: { success: false, error: evil } })
    await openDialog(p)
    assert.equal(await p.text('update-error-text'), evil)
    await p.page.getByTestId('update-dialog-close').click()
    await p.respond('enable_autostart', { error: evil })
    await p.page.getByTestId('autostart-button').click()
    await p.waitFor(async () => (await p.text('status-message')) === '❌ Autostart error: ' + evil, 'error')
    assert.equal(await p.page.locator('img').count(), 0)
    assert.equal(await p.page.evaluate(() => window.__pwned ?? null), null)
    await p.close()
  })
})
